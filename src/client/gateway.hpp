// The gateway exchange: the held token is posted to the gateway over HTTPS and
// a new token, naming the media server to contact, comes back.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "common/json_read.hpp"
#include "common/result.hpp"
#include "common/url.hpp"
#include "transport/http_client.hpp"

namespace vorn::client {

// The one call the gateway is sent; it never changes.
inline constexpr std::string_view kGatewayRequestBody =
    R"({"jsonrpc":"2.0","id":1,"method":"Connect","params":{"protocol":"quic"}})";

// The user agent of the HTTPS client the gateway exchange uses.
inline constexpr std::string_view kGatewayUserAgent = "velk-client-lib/2.1.0";

// The bound the HTTPS client puts on one exchange.
inline constexpr std::chrono::milliseconds kGatewayTimeout{30'000};

// Failure of one gateway exchange. Each case is its own struct; errors of
// lower layers are carried whole.
struct GatewayError {
  // The token cannot be sent as a header value; nothing was sent.
  struct InvalidAuthorizationValue {
    bool operator==(const InvalidAuthorizationValue&) const = default;
  };
  // Sending the request or receiving the reply failed.
  struct Connection {
    http::HttpError inner;
    bool operator==(const Connection&) const = default;
  };
  // The HTTPS client could not be made.
  struct Client {
    http::HttpError inner;
    bool operator==(const Client&) const = default;
  };
  // The reply body is not JSON.
  struct Json {
    JsonError inner;
    bool operator==(const Json&) const = default;
  };
  // The reply is JSON but neither a result with a token nor an error with a message.
  struct InvalidResponse {
    bool operator==(const InvalidResponse&) const = default;
  };
  // The gateway refused; `message` is its reason.
  struct Rejected {
    std::string message;
    bool operator==(const Rejected&) const = default;
  };

  std::variant<InvalidAuthorizationValue, Connection, Client, Json, InvalidResponse, Rejected> error;

  std::string message() const;
  // The text of the wrapped lower-layer error (Connection, Client, Json); nullopt otherwise.
  std::optional<std::string> source() const;
  bool operator==(const GatewayError&) const = default;
};

// Reads the gateway's reply: the new token text, or why there is none.
Result<std::string, GatewayError> parse_response(nlohmann::json reply);

// Reads a whole reply body: JSON first (Json on failure), then parse_response.
Result<std::string, GatewayError> read_reply(std::string_view body);

// Supplies the HTTPS client, building it on first use.
using HttpClientProvider = std::function<Result<std::shared_ptr<const http::HttpClient>, http::HttpError>()>;

// Options of the gateway's own client: no proxy, TLS checks on.
http::HttpClientOptions gateway_http_client_options();

// A provider that builds the gateway's own client (the options above and
// kGatewayUserAgent) on its first successful call and hands out that one after.
HttpClientProvider lazy_gateway_http_client();

class Gateway {
 public:
  explicit Gateway(std::shared_ptr<const http::HttpClient> client);
  explicit Gateway(HttpClientProvider provider);

  // One complete exchange, on the awaiting coroutine's executor. Cancelling the
  // wait aborts the request.
  asio::awaitable<Result<std::string, GatewayError>> request_token(Url gateway_url,
                                                                  std::string token_text) const;

 private:
  HttpClientProvider provider_;
};

}  // namespace vorn::client

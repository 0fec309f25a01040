/*
 * Exchanges an authorization for a room token at an HTTP gateway. request_token starts exchange,
 * which gets a client from the provider, checks that the token forms a valid bearer header value,
 * posts the request, and passes the reply body through read_reply and parse_response to pull out
 * result.token or error.message. Every failure along the path becomes one GatewayError variant,
 * which message() and source() turn into text. lazy_gateway_http_client builds a single shared
 * client on first use and hands the same one to each later call.
 */
#include "client/gateway.hpp"

#include <algorithm>
#include <mutex>
#include <utility>

#include "auth/token.hpp"
#include "common/log.hpp"
#include "common/overloaded.hpp"
#include "transport/qpack.hpp"

namespace vorn::client {

namespace {

constexpr std::string_view kLog = "vorn::client::gateway";

GatewayError invalid_response() { return GatewayError{GatewayError::InvalidResponse{}}; }

using Outcome = Result<std::string, GatewayError>;

}  // namespace

// Rejected gives the gateway's own message verbatim; Connection and Client pass their lower
// error's text through.
std::string GatewayError::message() const {
  return std::visit(
      Overloaded{
          [](const InvalidAuthorizationValue&) { return std::string("authorization contains invalid characters"); },
          [](const Connection& e) { return e.inner.message(); },
          [](const Client& e) { return e.inner.message(); },
          [](const Json& e) { return "gateway returned invalid json; " + e.inner.message(); },
          [](const InvalidResponse&) { return std::string("response is not valid"); },
          [](const Rejected& e) { return e.message; },
      },
      error);
}

// Only the three variants wrapping a lower error have a source; for Connection and Client it is
// the same text message() returns.
std::optional<std::string> GatewayError::source() const {
  return std::visit(Overloaded{
                        [](const Connection& e) -> std::optional<std::string> { return e.inner.message(); },
                        [](const Client& e) -> std::optional<std::string> { return e.inner.message(); },
                        [](const Json& e) -> std::optional<std::string> { return e.inner.message(); },
                        [](const auto&) -> std::optional<std::string> { return std::nullopt; },
                    },
                    error);
}

// An "error" member decides the outcome even when "result" is present. Example:
// {"error":{"message":"denied"}} gives Rejected "denied", while {"error":"denied"} gives
// InvalidResponse.
Result<std::string, GatewayError> parse_response(nlohmann::json reply) {
  if (!reply.is_object()) return err(invalid_response());
  if (auto e = reply.find("error"); e != reply.end()) {
    if (e->is_object()) {
      if (auto m = e->find("message"); m != e->end() && m->is_string())
        return err(GatewayError::Rejected{std::move(m->get_ref<std::string&>())});
    }
    return err(invalid_response());
  }
  if (auto r = reply.find("result"); r != reply.end() && r->is_object()) {
    // The token string is moved out of the reply rather than copied.
    if (auto t = r->find("token"); t != r->end() && t->is_string()) return std::move(t->get_ref<std::string&>());
  }
  return err(invalid_response());
}

Result<std::string, GatewayError> read_reply(std::string_view body) {
  auto doc = read_json(body);
  // Text that is not JSON becomes the Json variant, carrying the reader's error.
  if (!doc.ok()) return err(GatewayError::Json{std::move(doc).error()});
  // The copy and dump are made only when trace logging is on.
  if (log::enabled(log::Level::Trace)) {
    // The new token is a credential: the logged copy carries it without its signature.
    nlohmann::json shown = doc->value;
    // Only the copy is changed; the reply parsed below keeps the full token.
    if (auto r = shown.find("result"); r != shown.end() && r->is_object()) {
      if (auto t = r->find("token"); t != r->end() && t->is_string()) *t = redacted_token(t->get_ref<const std::string&>());
    }
    VORN_TRACE(kLog, "received response from gateway; {}",
               shown.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return parse_response(std::move(doc->value));
}

http::HttpClientOptions gateway_http_client_options() { return http::HttpClientOptions{}; }

HttpClientProvider lazy_gateway_http_client() {
  struct Slot {
    std::mutex mutex;
    std::shared_ptr<const http::HttpClient> client;
  };
  // The slot is shared by every copy of the returned provider; the mutex lets only one caller
  // build the client, and a failed build is not kept, so the next call tries again.
  return [slot = std::make_shared<Slot>()]() -> Result<std::shared_ptr<const http::HttpClient>, http::HttpError> {
    std::lock_guard lock(slot->mutex);
    if (slot->client == nullptr) {
      auto built = http::HttpClient::build(gateway_http_client_options(), std::string(kGatewayUserAgent));
      if (!built.ok()) return err(std::move(built).error());
      slot->client = std::move(*built);
    }
    return slot->client;
  };
}

namespace {

// The client to send with, or the exchange's end: the client cannot be had, or
// the token cannot be sent as a header value (the client adds "Bearer ").
Result<std::shared_ptr<const http::HttpClient>, Outcome> prepare(const HttpClientProvider& provider,
                                                                 const std::string& token_text) {
  auto client = provider();
  // A provider failure and a null client both become Client errors, the latter as a Build failure.
  if (!client.ok()) return err(Outcome(err(GatewayError::Client{std::move(client).error()})));
  if (*client == nullptr)
    return err(Outcome(err(GatewayError::Client{{http::HttpError::Kind::Build, "no HTTPS client is available"}})));
  // Checked with the prefix the client adds, so a token that is only bad as part of the header is
  // caught before any request.
  if (!h3::is_valid_header_value("Bearer " + token_text))
    return err(Outcome(err(GatewayError::InvalidAuthorizationValue{})));
  return std::move(*client);
}

// The exchange's end once the client has answered.
Outcome finish(Result<http::HttpResponse, http::HttpError> response) {
  if (!response.ok()) {
    auto failure = std::move(response).error();
    // A header the client rejects maps to the same error as the check in prepare.
    if (failure.kind == http::HttpError::Kind::InvalidHeader)
      return err(GatewayError::InvalidAuthorizationValue{});
    return err(GatewayError::Connection{std::move(failure)});
  }
  auto token = read_reply(response->body);
  // Only the redacted form of the token is logged.
  if (token.ok()) VORN_DEBUG(kLog, "received token from gateway; {}", redacted_token(*token));
  return token;
}

// The exchange owns what it uses, so the Gateway may go away while it runs.
asio::awaitable<Outcome> exchange(HttpClientProvider provider, Url gateway_url, std::string token_text) {
  VORN_DEBUG(kLog, "connecting to gateway for authorization");
  auto client = prepare(provider, token_text);
  // When prepare fails, no request is sent.
  if (!client.ok()) co_return std::move(client).error();
  const std::string url = gateway_url.to_string();
  VORN_DEBUG(kLog, "requesting token from gateway at {}", url);
  co_return finish(co_await (*client)->post_json_async(url, std::move(token_text),
                                                       std::string(kGatewayRequestBody), kGatewayTimeout));
}

}  // namespace

Gateway::Gateway(std::shared_ptr<const http::HttpClient> client)
    : provider_([client = std::move(client)]() -> Result<std::shared_ptr<const http::HttpClient>, http::HttpError> {
        return client;
      }) {}

Gateway::Gateway(HttpClientProvider provider) : provider_(std::move(provider)) {}

asio::awaitable<Result<std::string, GatewayError>> Gateway::request_token(Url gateway_url,
                                                                         std::string token_text) const {
  // provider_ is copied into the coroutine, so the exchange keeps its own provider while it runs.
  return exchange(provider_, std::move(gateway_url), std::move(token_text));
}

}  // namespace vorn::client

// An HTTPS client (libcurl, GnuTLS flavour) for JSON POST requests, blocking
// or awaited from a coroutine without blocking its executor.
#pragma once

#include <asio/awaitable.hpp>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "transport/tls_config.hpp"

namespace vorn::http {

struct HttpClientOptions {
  std::optional<std::string> proxy;  // e.g. "http://127.0.0.1:3128"; scheme defaults to http
  bool allow_invalid_certificates = false;
  bool allow_invalid_hostnames = false;
};

struct HttpError {
  enum class Kind {
    Build,          // the client could not be created
    InvalidHeader,  // a header value with control characters was refused; nothing was sent
    Request,        // connecting, sending or receiving failed
    Cancelled,      // the caller gave up on the request
  };
  Kind kind = Kind::Request;
  std::string text;
  std::string message() const { return text; }
  bool operator==(const HttpError&) const = default;
};

struct HttpResponse {
  long status = 0;
  std::string body;
};

class HttpClient {
 public:
  // Checks the proxy (an invalid one is logged and left out) and the library set-up.
  static Result<std::shared_ptr<const HttpClient>, HttpError> build(const HttpClientOptions& options,
                                                                    std::string user_agent);

  // Blocking HTTPS POST of `body` as application/json with "Authorization: Bearer
  // <bearer>". Any HTTP status is a response; `timeout` bounds the whole exchange.
  // Only https URLs are fetched; redirects are not followed.
  Result<HttpResponse, HttpError> post_json(const std::string& url, std::string_view bearer, std::string_view body,
                                            std::chrono::milliseconds timeout) const;

  // The same on a worker thread; the awaiting coroutine's executor keeps
  // running meanwhile and is resumed with the result. Cancelling the wait (any
  // cancellation type) resumes it at once with Cancelled and aborts the
  // transfer. The executor's context is kept from running out of work until
  // the request has answered; a context that shuts down first drops the
  // waiting handler with its own, and the worker's later outcome goes nowhere.
  asio::awaitable<Result<HttpResponse, HttpError>> post_json_async(std::string url, std::string bearer,
                                                                   std::string body,
                                                                   std::chrono::milliseconds timeout) const;

  const std::optional<std::string>& proxy() const { return proxy_; }
  const std::string& user_agent() const { return user_agent_; }
  tls::VerifyMode verify_mode() const { return mode_; }

 private:
  struct Transfer;
  HttpClient() = default;
  // Performs the request; with `transfer` it can be aborted from another thread.
  Result<HttpResponse, HttpError> perform(const std::string& url, std::string_view bearer, std::string_view body,
                                          std::chrono::milliseconds timeout, Transfer* transfer) const;
  std::optional<std::string> proxy_;
  std::string user_agent_;
  tls::VerifyMode mode_ = tls::VerifyMode::Full;
};

// Why `proxy` is not a usable proxy address; nullopt if it is.
std::optional<std::string> proxy_error(const std::string& proxy);

// `proxy` with any user:password part masked, for log lines.
std::string redact_proxy(std::string_view proxy);

}  // namespace vorn::http

/*
 * Runs one connection cycle for a room. run() parses the held token; while its claims point at an
 * SFU, it opens a session through the pool under a timeout, and otherwise it trades the token at
 * the gateway and loops with the new claims. runs_ counts calls to run, attempts_ counts SFU tries
 * with the current token, and fail() counts hard failures; all three reset after a successful
 * open. Connect options from "__internal" are read once at construction and stripped from every
 * hello sent.
 */
#include "client/connect_manager.hpp"

#include <asio/this_coro.hpp>

#include "client/gateway.hpp"
#include "client/uni_streams.hpp"
#include "common/log.hpp"
#include "transport/deadline.hpp"

namespace vorn::client {

namespace {

constexpr std::string_view kInternal = "__internal";

// The gateway's client for rooms that bring none: one per process, built on first use.
const HttpClientProvider& process_gateway_client() {
  // A function-local static: built on the first call, then shared by every room without its own
  // client.
  static const HttpClientProvider provider = lazy_gateway_http_client();
  return provider;
}

}  // namespace

std::optional<quic::ConnectOptions> internal_connect_options(const JsonMap& parameters) {
  auto it = parameters.find(std::string(kInternal));
  if (it == parameters.end()) return std::nullopt;
  // Options that do not read yield nullopt, and the defaults apply without notice.
  auto options = quic::read_connect_options(nlohmann::json(it->second));
  if (!options.ok()) return std::nullopt;
  return std::move(options).value();
}

ConnectManager::ConnectManager(ConnectContext context, HelloRoom hello)
    : context_(std::move(context)), hello_(std::move(hello)) {
  // Read only here; set_hello does not read the options again.
  options_ = internal_connect_options(hello_.parameters);
}

void ConnectManager::set_hello(HelloRoom hello) { hello_ = std::move(hello); }

// Only hard failures count. Every failure reports the run and failure counts at that moment.
ConnectFailure ConnectManager::fail(std::string message, bool hard) {
  if (hard) ++failures_;
  return ConnectFailure{std::move(message), runs_, failures_};
}

bool ConnectManager::should_contact_sfu(const Claims& claims) const {
  // After kSfuAttemptsPerToken (3) tries, a token that also admits the gateway goes back to the
  // gateway; a token without gateway audience keeps trying the SFU.
  if (attempts_ >= kSfuAttemptsPerToken && claims.is_in_audience(Audience::Gateway, true)) return false;
  if (!claims.is_in_audience(Audience::Sfu, false)) return false;
  if (!claims.cid) return false;
  return claims.uri().has_value();
}

HelloRoom ConnectManager::get_cleaned_up_hello() const {
  HelloRoom hello = hello_;
  hello.parameters.erase(std::string(kInternal));
  return hello;
}

asio::awaitable<Result<ConnectSuccess, ConnectFailure>> ConnectManager::run() {
  ++runs_;
  std::string token_text = hello_.token;
  // Parsed without checks: the claims are only read for routing.
  auto parsed = Token::parse(token_text, Verify{Verify::NoChecks{}});
  if (!parsed.ok()) co_return err(fail("invalid initial token", true));
  Claims claims = std::move(parsed).value().claims;

  quic::ConnectOptions options = options_.value_or(quic::ConnectOptions{});
  if (options.allow_invalid_certificates)
    VORN_WARN(kLogTarget, "TLS certificate validation disabled; ensure you trust the server certificate");
  if (options.allow_invalid_hostnames)
    VORN_WARN(kLogTarget, "TLS hostname validation disabled; ensure you trust the server name/endpoint");

  for (;;) {
    if (should_contact_sfu(claims)) {
      ++attempts_;
      VORN_DEBUG(kLogTarget, "connecting to sfu; attempt: {}", attempts_);
      auto pool = context_.pool.lock();
      if (!pool) co_return err(fail("closed", true));
      ConnectionKey key{*claims.cid, *claims.uri()};
      auto opened = co_await transport::with_deadline(
          pool->open_session(std::move(key), get_cleaned_up_hello(), options), kOpenSessionTimeout);
      // A timeout is a soft failure. Of the pool's errors, only OpenRoomRejected is hard.
      if (!opened) co_return err(fail("connect timeout", false));
      if (!opened->ok()) {
        const ConnectionPoolError& e = opened->error();
        bool hard = std::holds_alternative<ConnectionPoolError::OpenRoomRejected>(e.error);
        co_return err(fail(e.message(), hard));
      }
      runs_ = attempts_ = failures_ = 0;
      co_return ConnectSuccess{std::move(*opened).value(), get_cleaned_up_hello()};
    }

    const auto& gateway_url = context_.gateway_url;
    if (!gateway_url || !claims.is_in_audience(Audience::Gateway, true))
      co_return err(fail("token got rejected", true));
    // The room's own HTTP client is used if it has one, else the shared process client.
    Gateway gateway(context_.http_client ? context_.http_client : process_gateway_client());
    auto answer = co_await gateway.request_token(*gateway_url, token_text);
    if (!answer.ok()) {
      const GatewayError& e = answer.error();
      // Connection and client-side gateway errors are soft; every other gateway error is hard.
      bool hard = !std::holds_alternative<GatewayError::Connection>(e.error) &&
                  !std::holds_alternative<GatewayError::Client>(e.error);
      co_return err(fail(e.message(), hard));
    }
    std::string new_text = std::move(answer).value();
    // Only a token that parses replaces the room's: a malformed answer must not
    // leave the next run without a token to start from.
    auto fresh = Token::parse(new_text, Verify{Verify::NoChecks{}});
    if (!fresh.ok()) co_return err(fail("gateway returned invalid token", true));
    hello_.token = new_text;
    // A new token gets a fresh set of SFU attempts.
    attempts_ = 0;
    Claims new_claims = std::move(fresh).value().claims;
    VORN_DEBUG(kLogTarget, "received updated token from gateway for {}", new_claims.cid.value_or(new_claims.uid));
    // A similar token would take the same route again, so the run ends softly instead of looping.
    if (new_claims.is_similar(claims)) co_return err(fail("received similar token", false));
    claims = std::move(new_claims);
    token_text = std::move(new_text);
  }
}

}  // namespace vorn::client

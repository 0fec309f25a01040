/*
 * Keeps one shared HTTP client behind a reader-writer lock. Readers copy the shared_ptr under a
 * shared lock, so a client replaced by initialize_http_client stays alive for any caller still
 * holding it.
 */
#include "python/http_client.hpp"

#include <mutex>
#include <shared_mutex>

#include "client/gateway.hpp"

namespace vorn::python {

namespace {
std::shared_mutex g_client_mutex;
std::shared_ptr<const http::HttpClient> g_client;
}  // namespace

Status<http::HttpError> initialize_http_client(const http::HttpClientOptions& options, std::string user_agent) {
  auto client = http::HttpClient::build(options, std::move(user_agent));
  // A failed build returns before the lock, leaving any earlier client in place.
  if (!client.ok()) return err(std::move(client).error());
  std::unique_lock lock(g_client_mutex);
  g_client = std::move(*client);
  return {};
}

std::shared_ptr<const http::HttpClient> http_client() {
  std::shared_lock lock(g_client_mutex);
  return g_client;
}

Result<std::shared_ptr<const http::HttpClient>, http::HttpError> shared_http_client() {
  if (auto client = http_client()) return client;
  // Checked again under the exclusive lock, because another thread may have stored a client since
  // the shared read; this way only one default client is built.
  std::unique_lock lock(g_client_mutex);
  if (g_client == nullptr) {
    auto built = http::HttpClient::build(client::gateway_http_client_options(), std::string(client::kGatewayUserAgent));
    if (!built.ok()) return err(std::move(built).error());
    g_client = std::move(*built);
  }
  return g_client;
}

}  // namespace vorn::python

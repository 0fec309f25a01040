#include "python/http_client.hpp"

#include <mutex>
#include <shared_mutex>

namespace vorn::python {

namespace {
std::shared_mutex g_client_mutex;
std::shared_ptr<const http::HttpClient> g_client;
}  // namespace

Status<http::HttpError> initialize_http_client(const http::HttpClientOptions& options, std::string user_agent) {
  auto client = http::HttpClient::build(options, std::move(user_agent));
  if (!client.ok()) return err(std::move(client).error());
  std::unique_lock lock(g_client_mutex);
  g_client = std::move(*client);
  return {};
}

std::shared_ptr<const http::HttpClient> http_client() {
  std::shared_lock lock(g_client_mutex);
  return g_client;
}

}  // namespace vorn::python

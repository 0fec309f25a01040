// The module's process-wide HTTPS client, built from the module's options and
// handed to the client layer where a request needs one.
#pragma once

#include <memory>
#include <string>

#include "common/result.hpp"
#include "transport/http_client.hpp"

namespace vorn::python {

// Builds a client and stores it as the process-wide one, replacing any earlier one.
Status<http::HttpError> initialize_http_client(const http::HttpClientOptions& options, std::string user_agent);

// The stored client; nullptr before the first successful initialize_http_client.
std::shared_ptr<const http::HttpClient> http_client();

// The stored client; when there is none yet, one with the gateway's default
// options is built and stored first.
Result<std::shared_ptr<const http::HttpClient>, http::HttpError> shared_http_client();

}  // namespace vorn::python

// Starts tests/cpp/peers/quic_echo_peer.py once per test process and tells where
// its servers listen. Tests that need it skip when python3 or its modules are missing.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/log.hpp"
#include "script_peer.hpp"

namespace vorn::test {

struct PeerInfo {
  std::string skip_reason;  // non-empty when the peer is unavailable
  std::string dir;
  std::string ca;
  std::map<std::string, std::uint16_t> quic;
  std::map<std::string, std::uint16_t> https;
};

class PeerProcess {
 public:
  static const PeerInfo& get() {
    static PeerProcess process;
    return process.info_;
  }

 private:
  PeerProcess() : script_("quic_echo_peer.py", {}) {
    if (std::getenv("VORN_TEST_LOG") != nullptr) {
      // Debugging aid: every log record of the library on stderr.
      struct StderrSink : vorn::log::Sink {
        void write(vorn::log::Level level, std::string_view target, std::string_view message) override {
          std::fprintf(stderr, "[%s %.*s] %.*s\n", std::string(vorn::log::level_name(level)).c_str(),
                       static_cast<int>(target.size()), target.data(), static_cast<int>(message.size()),
                       message.data());
        }
      };
      vorn::log::set_sink(std::make_shared<StderrSink>(), vorn::log::Level::Trace);
    }
    const ScriptInfo& s = script_.info();
    info_.skip_reason = s.skip_reason;
    info_.dir = s.dir;
    if (!info_.skip_reason.empty()) return;
    try {
      info_.ca = s.ready.at("ca").get<std::string>();
      for (auto& [k, v] : s.ready.at("quic").items())
        if (!v.is_null()) info_.quic[k] = v.get<std::uint16_t>();
      for (auto& [k, v] : s.ready.at("https").items()) info_.https[k] = v.get<std::uint16_t>();
    } catch (const std::exception&) {
      info_.skip_reason = "test peer unavailable: " + s.ready.dump();
    }
  }

  ScriptPeer script_;
  PeerInfo info_;
};

// Sets an environment variable for the lifetime of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::optional<std::string>& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value) {
      setenv(name, value->c_str(), 1);
    } else {
      unsetenv(name);
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_, old_->c_str(), 1);
    } else {
      unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// Makes TLS trust only `ca` (SSL_CERT_FILE set, SSL_CERT_DIR unset) for the
// lifetime of the object.
struct TrustOnly {
  explicit TrustOnly(const std::string& ca) : file("SSL_CERT_FILE", ca), dir("SSL_CERT_DIR", std::nullopt) {}
  ScopedEnv file;
  ScopedEnv dir;
};

// Tests against the echo peer: skipped when it is unavailable, trusting its CA.
class EchoPeerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    peer_ = &PeerProcess::get();
    if (!peer_->skip_reason.empty()) VORN_SKIP_WITHOUT(peer_->skip_reason);
    trust_.emplace(peer_->ca);
  }

  const PeerInfo* peer_ = nullptr;
  std::optional<TrustOnly> trust_;
};

// Runs the coroutine made by `make(executor)` on a fresh io_context and returns its
// value; throws if it does not finish within `limit`. The value must not hold I/O
// objects of that io_context (such as connections).
template <class F>
auto run_coro(F make, std::chrono::seconds limit = std::chrono::seconds(60)) {
  asio::io_context io;
  using T = typename decltype(make(io.get_executor()))::value_type;
  std::optional<T> result;
  std::exception_ptr failure;
  auto ex = io.get_executor();
  asio::co_spawn(
      io, [&]() -> asio::awaitable<void> { result.emplace(co_await make(ex)); },
      [&](std::exception_ptr e) { failure = e; });
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!result && !failure && std::chrono::steady_clock::now() < deadline)
    io.run_one_until(deadline);
  // Let abandoned work (closing connections, losing attempts) wind down briefly.
  io.run_for(std::chrono::seconds(5));
  if (failure) std::rethrow_exception(failure);
  if (!result) throw std::runtime_error("coroutine did not finish in time");
  return std::move(*result);
}

}  // namespace vorn::test

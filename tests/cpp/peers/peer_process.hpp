// Starts tests/cpp/peers/quic_echo_peer.py once per test process and tells where
// its servers listen. Tests that need it skip when python3 or its modules are missing.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>

#include "common/log.hpp"

extern char** environ;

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
  PeerProcess() {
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
    const auto script = std::filesystem::path(__FILE__).parent_path() / "quic_echo_peer.py";
    char tmpl[] = "/tmp/vorn-peer-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      info_.skip_reason = "cannot create a temporary directory";
      return;
    }
    info_.dir = tmpl;

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      info_.skip_reason = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::string script_s = script.string();
    char* argv[] = {const_cast<char*>("python3"), script_s.data(), const_cast<char*>("--dir"), info_.dir.data(),
                    nullptr};
    int rc = posix_spawnp(&pid_, "python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    stdin_fd_ = in[1];
    if (rc != 0) {
      info_.skip_reason = "python3 not found";
      pid_ = -1;
      close(out[0]);
      return;
    }

    std::string line;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
    while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
      pollfd p{out[0], POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) continue;
      char buf[4096];
      ssize_t n = read(out[0], buf, sizeof(buf));
      if (n <= 0) break;
      line.append(buf, static_cast<std::size_t>(n));
    }
    close(out[0]);
    try {
      auto j = nlohmann::json::parse(line.substr(0, line.find('\n')));
      info_.ca = j.at("ca").get<std::string>();
      for (auto& [k, v] : j.at("quic").items())
        if (!v.is_null()) info_.quic[k] = v.get<std::uint16_t>();
      for (auto& [k, v] : j.at("https").items()) info_.https[k] = v.get<std::uint16_t>();
    } catch (const std::exception&) {
      info_.skip_reason = line.empty() ? "test peer did not start" : "test peer unavailable: " + line;
    }
  }

  ~PeerProcess() {
    if (stdin_fd_ >= 0) close(stdin_fd_);  // the peer exits at the end of its stdin
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (!info_.dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(info_.dir, ec);
    }
  }

  PeerInfo info_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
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

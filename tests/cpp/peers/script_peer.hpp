// Starts a Python peer script from this directory once per test process: the
// script prints one JSON line when ready and exits when its stdin closes. Tests
// that need it skip when python3 or the script's modules are missing.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "../require_deps.hpp"
#include "source_dir.hpp"

extern char** environ;

namespace vorn::test {

struct ScriptInfo {
  std::string skip_reason;  // non-empty when the peer is unavailable
  std::string dir;          // a scratch directory for the script (removed at exit)
  nlohmann::json ready;     // the ready line
};

class ScriptPeer {
 public:
  // `script` is a file next to this header; "--dir <scratch>" is appended to `args`.
  ScriptPeer(const std::string& script, std::vector<std::string> args) {
    char tmpl[] = "/tmp/vorn-script-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) {
      info_.skip_reason = "cannot create a temporary directory";
      return;
    }
    info_.dir = tmpl;
    const auto here = std::filesystem::path(::vorn::test::source_dir()) / "tests" / "cpp" / "peers";
    const std::string path = (here / script).string();
    // The project venv when there is one (a version manager's shim in front of
    // PATH may hide it), else python3 from PATH.
    std::error_code ec;
    const auto venv = here / ".." / ".." / ".." / ".venv" / "bin" / "python3";
    const std::string python = std::filesystem::exists(venv, ec) ? venv.lexically_normal().string() : "python3";
    std::vector<std::string> words = {python, path};
    words.insert(words.end(), args.begin(), args.end());
    words.push_back("--dir");
    words.push_back(info_.dir);
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);

    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) {
      info_.skip_reason = "pipe failed";
      return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    int rc = posix_spawnp(&pid_, python.c_str(), &actions, nullptr, argv.data(), environ);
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
    line = line.substr(0, line.find('\n'));
    try {
      info_.ready = nlohmann::json::parse(line);
    } catch (const std::exception&) {
      info_.skip_reason = line.empty() ? script + " did not start" : script + " unavailable: " + line;
    }
  }

  ~ScriptPeer() {
    if (stdin_fd_ >= 0) close(stdin_fd_);
    if (pid_ > 0) {
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    if (!info_.dir.empty()) {
      std::error_code ec;
      std::filesystem::remove_all(info_.dir, ec);
    }
  }
  ScriptPeer(const ScriptPeer&) = delete;
  ScriptPeer& operator=(const ScriptPeer&) = delete;

  const ScriptInfo& info() const { return info_; }

 private:
  ScriptInfo info_;
  pid_t pid_ = -1;
  int stdin_fd_ = -1;
};

}  // namespace vorn::test

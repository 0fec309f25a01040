// The reference room server peer (room_server_peer.py) as the tests use it: one
// process per test binary, started on first use, and its control socket.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>

#include "script_peer.hpp"

namespace vorn::test {

inline const ScriptInfo& room_server() {
  static ScriptPeer peer("room_server_peer.py", {});
  return peer.info();
}

// One command to the peer's control socket; true when it was accepted.
inline bool room_server_control(const nlohmann::json& command) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(room_server().ready.at("control").get<std::uint16_t>());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string reply;
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
    const std::string line = command.dump() + "\n";
    if (write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size())) {
      char c = 0;
      while (read(fd, &c, 1) == 1 && c != '\n') reply.push_back(c);
    }
  }
  ::close(fd);
  return reply == R"({"ok": true})";
}

}  // namespace vorn::test

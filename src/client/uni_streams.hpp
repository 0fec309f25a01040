// The server's WebTransport unidirectional streams as the room service uses
// them: each starts with a UniHello naming the socket it belongs to.
#pragma once

#include <asio/awaitable.hpp>

#include <cstdint>
#include <optional>

#include "client/message_reader.hpp"
#include "common/msgpack_stream.hpp"
#include "common/result.hpp"
#include "transport/h3_streams.hpp"
#include "wire/hello.hpp"

namespace vorn::client {

inline constexpr std::string_view kLogTarget = "vorn::client";

// A WebTransport unidirectional stream whose first message, the hello, was read.
struct IncomingUniStream {
  std::uint64_t session_id = 0;
  UniHello hello;
  MessageReader<h3::UniStream> reader;  // positioned after the hello
};

// Reads the first message of a stream as a UniHello.
asio::awaitable<Result<UniHello, msgpack::DecodeError>> read_uni_hello(MessageReader<h3::UniStream>& reader);

// The peer's WebTransport unidirectional streams with their hellos, from the
// session's acceptor (which must outlive this). A stream whose hello cannot
// be read is dropped with a warning.
class IncomingUniStreams {
 public:
  explicit IncomingUniStreams(h3::UniStreamAcceptor& acceptor) : acceptor_(&acceptor) {}

  // nullopt once the connection accepts no more streams, or when the wait is
  // cancelled. Cancel-safe: a stream whose hello is being read when the wait
  // is cancelled is kept and finished by the next call.
  asio::awaitable<std::optional<IncomingUniStream>> next();

  h3::UniStreamAcceptor& acceptor() { return *acceptor_; }

 private:
  struct Pending {
    std::uint64_t session_id = 0;
    MessageReader<h3::UniStream> reader;
  };
  h3::UniStreamAcceptor* acceptor_;
  std::optional<Pending> pending_;
};

}  // namespace vorn::client

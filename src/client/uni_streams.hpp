// The server's WebTransport unidirectional streams as the room service uses
// them: each starts with a UniHello naming the socket it belongs to.
#pragma once

#include <asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "client/message_reader.hpp"
#include "common/msgpack_stream.hpp"
#include "common/result.hpp"
#include "common/share_budget.hpp"
#include "transport/h3_streams.hpp"
#include "wire/hello.hpp"

namespace vorn::client {

inline constexpr std::string_view kLogTarget = "vorn::client";

// The largest hello read; a socket's hello takes a few dozen bytes.
inline constexpr std::size_t kMaxUniHelloSize = 4096;

// A WebTransport unidirectional stream whose first message, the hello, was read.
struct IncomingUniStream {
  std::uint64_t session_id = 0;
  UniHello hello;
  MessageReader<h3::UniStream> reader;  // positioned after the hello
  // What the session's streams may hold of messages not complete yet, by
  // sending peer; null when unbounded.
  std::shared_ptr<ShareBudget> partial_budget;
};

// Reads the first message of a stream as a UniHello.
asio::awaitable<Result<UniHello, msgpack::DecodeError>> read_uni_hello(MessageReader<h3::UniStream>& reader);

// The peer's WebTransport unidirectional streams with their hellos, from the
// session's acceptor (which must outlive this). Hellos are read side by side:
// a stream whose hello is slow to come holds up no other. A stream whose
// hello cannot be read is dropped with a warning. Each stream carries
// `partial_budget`. On the connection's executor.
class IncomingUniStreams {
 public:
  explicit IncomingUniStreams(h3::UniStreamAcceptor& acceptor, std::shared_ptr<ShareBudget> partial_budget = nullptr);
  // Streams whose hello is read, or still being read, are dropped.
  ~IncomingUniStreams();
  IncomingUniStreams(const IncomingUniStreams&) = delete;
  IncomingUniStreams& operator=(const IncomingUniStreams&) = delete;

  // In the order the hellos completed; nullopt once the connection accepts no
  // more streams and none is left, or when the wait is cancelled. Cancel-safe:
  // a cancelled wait takes no stream.
  asio::awaitable<std::optional<IncomingUniStream>> next();

  h3::UniStreamAcceptor& acceptor() { return *acceptor_; }

  struct State;

 private:
  h3::UniStreamAcceptor* acceptor_;
  std::shared_ptr<State> state_;
};

}  // namespace vorn::client

#include "client/uni_streams.hpp"

#include <asio/this_coro.hpp>

#include "common/log.hpp"

namespace vorn::client {

asio::awaitable<Result<UniHello, msgpack::DecodeError>> read_uni_hello(MessageReader<h3::UniStream>& reader) {
  auto message = co_await reader.next();
  if (!message.ok()) co_return err(std::move(message).error());
  if (!*message) co_return err(msgpack::DecodeError::unexpected_eof());
  co_return UniHello::decode(**message);
}

asio::awaitable<std::optional<IncomingUniStream>> IncomingUniStreams::next() {
  for (;;) {
    if (!pending_) {
      auto accepted = co_await acceptor_->next();
      if (!accepted) co_return std::nullopt;
      pending_.emplace(Pending{accepted->session_id, MessageReader<h3::UniStream>(std::move(accepted->stream))});
    }
    auto hello = co_await read_uni_hello(pending_->reader);
    // A cancelled read leaves the reader as it was: keep the stream for the next call.
    if (!hello.ok() && (co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return std::nullopt;
    Pending p = std::move(*pending_);
    pending_.reset();
    if (!hello.ok()) {
      VORN_WARN(kLogTarget, "reading hello for new uni stream failed; {}", hello.error().message());
      continue;
    }
    co_return IncomingUniStream{p.session_id, std::move(hello).value(), std::move(p.reader)};
  }
}

}  // namespace vorn::client

#include "client/socket_reader.hpp"

#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include <algorithm>

#include "client/budget_wait.hpp"
#include "client/uni_streams.hpp"
#include "client/wakeup.hpp"
#include "common/log.hpp"
#include "common/msgpack_value.hpp"
#include "common/share_budget.hpp"
#include "transport/h3_types.hpp"

namespace vorn::client {

namespace {

bool cancelled(asio::cancellation_state state) { return state.cancelled() != asio::cancellation_type::none; }

}  // namespace

asio::awaitable<void> read_socket_stream(std::weak_ptr<Room> room, std::shared_ptr<Socket> socket,
                                         IncomingUniStream stream) {
  std::shared_ptr<ByteBudget> budget;
  if (auto r = room.lock()) budget = r->socket_budget();
  // What this stream holds of an unfinished message counts for its peer in
  // the session's budget; over it, the peer holding the most is stopped.
  std::optional<ShareBudget::Share> share;
  if (stream.partial_budget) {
    share.emplace(stream.partial_budget->join(socket->remote_peer_id(), [&stream] {
      (void)stream.reader.stream().stop(h3::code(h3::H3ErrorCode::ExcessiveLoad));
    }));
  }
  SocketMessageAssembler assembler;
  std::vector<std::vector<std::uint8_t>> messages;
  for (;;) {
    // While the downstream holds too much unread, the stream is not read: its
    // flow control then holds the sender back.
    if (budget && budget->over()) {
      VORN_DEBUG(kLogTarget, "socket stream waits: {} unread socket bytes, at most {} wanted", budget->held(),
                 budget->limit());
      co_await wait_within(*budget);
      if (cancelled(co_await asio::this_coro::cancellation_state)) co_return;
    }
    auto chunk = co_await stream.reader.read_chunk(MessageReader<h3::UniStream>::kChunkSize);
    if (!chunk.ok() || !*chunk) co_return;  // a message cut short is dropped
    if (auto fed = assembler.feed(**chunk, messages); !fed.ok()) {
      VORN_WARN(kLogTarget, "dropped socket stream: {}", fed.error().message());
      co_return;
    }
    // Stopped by the budget (this stream or another of its peer's): what is
    // complete is still delivered.
    const bool stopped = share && !share->hold(assembler.held());
    if (!messages.empty()) {
      auto r = room.lock();
      if (!r) co_return;
      for (auto& m : messages)
        r->emit(DownstreamMessage{DownstreamMessage::Socket{r->reference_id(), socket, std::move(m)}});
      messages.clear();
    }
    if (stopped) co_return;
  }
}

}  // namespace vorn::client

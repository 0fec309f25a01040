/*
 * Turns accepted unidirectional streams into streams with a decoded hello. next() spawns one task
 * per accepted stream to read its hello; each task puts its result in a shared ready queue and
 * wakes next() through the acceptor's signal. The shared State outlives IncomingUniStreams,
 * because the tasks hold it; the abandoned flag keeps them from queuing streams nobody will take.
 * next() ends only when the acceptor has ended and no hello is still being read.
 */
#include "client/uni_streams.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/this_coro.hpp>

#include <deque>

#include "common/log.hpp"

namespace vorn::client {

asio::awaitable<Result<UniHello, msgpack::DecodeError>> read_uni_hello(MessageReader<h3::UniStream>& reader) {
  auto message = co_await reader.next();
  if (!message.ok()) co_return err(std::move(message).error());
  // A stream that ends before its first message has no hello.
  if (!*message) co_return err(msgpack::DecodeError::unexpected_eof());
  co_return UniHello::decode(**message);
}

struct IncomingUniStreams::State {
  std::shared_ptr<h3::UniStreamAcceptor::Signal> signal;  // the acceptor's
  std::shared_ptr<ShareBudget> partial_budget;
  std::deque<IncomingUniStream> ready;
  std::size_t reading = 0;  // streams whose hello is being read
  bool abandoned = false;
};

namespace {

asio::awaitable<void> read_hello(std::shared_ptr<IncomingUniStreams::State> s, h3::AcceptedUniStream accepted) {
  h3::detail::TaskScope scope;
  struct Reading {
    IncomingUniStreams::State& s;
    ~Reading() { --s.reading; }
  } reading{*s};
  // The hello is read with a size cap, and the same reader then goes on with the stream, so bytes
  // read after the hello are kept.
  MessageReader<h3::UniStream> reader(std::move(accepted.stream), kMaxUniHelloSize);
  auto hello = co_await read_uni_hello(reader);
  if (!hello.ok()) {
    VORN_WARN(kLogTarget, "reading hello for new uni stream failed; {}", hello.error().message());
  } else if (!s->abandoned) {
    s->ready.push_back(
        IncomingUniStream{accepted.session_id, std::move(hello).value(), std::move(reader), s->partial_budget});
  }
  // Not from the destructor: a frame destroyed with its io_context wakes nobody.
  s->signal->notify();
}

}  // namespace

IncomingUniStreams::IncomingUniStreams(h3::UniStreamAcceptor& acceptor, std::shared_ptr<ShareBudget> partial_budget)
    : acceptor_(&acceptor), state_(std::make_shared<State>()) {
  state_->signal = acceptor.signal();
  state_->partial_budget = std::move(partial_budget);
}

IncomingUniStreams::~IncomingUniStreams() {
  // Hello tasks still running keep the state alive, so the flag is set for them to see.
  state_->abandoned = true;
  state_->ready.clear();
}

asio::awaitable<std::optional<IncomingUniStream>> IncomingUniStreams::next() {
  // The local copy keeps the state alive across each suspension.
  std::shared_ptr<State> s = state_;
  for (;;) {
    while (auto accepted = acceptor_->try_next()) {
      // Counted before the spawn, so the end check below cannot pass while a hello read is about
      // to start.
      ++s->reading;
      asio::co_spawn(acceptor_->connection()->executor(), read_hello(s, std::move(*accepted)), asio::detached);
    }
    if (!s->ready.empty()) {
      IncomingUniStream stream = std::move(s->ready.front());
      s->ready.pop_front();
      co_return stream;
    }
    if (acceptor_->ended() && s->reading == 0) co_return std::nullopt;
    co_await s->signal->wait();
    // A cancelled wait ends the sequence like an ended acceptor.
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none)
      co_return std::nullopt;
  }
}

}  // namespace vorn::client

// Peer sockets: the reliable stream format, the socket map's key rules, and
// two rooms talking through the reference room server
// (tests/cpp/peers/room_server_peer.py): reliable and unreliable messages,
// answers, close and reconnect, and a receiver that holds reliable sockets
// back while it does not read.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "client/room.hpp"
#include "client/socket.hpp"
#include "common/byte_budget.hpp"
#include "peers/peer_process.hpp"
#include "peers/room_server.hpp"
#include "peers/script_peer.hpp"
#include "test_util.hpp"

namespace vorn::client {
namespace {

using namespace std::chrono_literals;
using test::Bytes;
using test::room_server;
using test::room_server_control;
using test::ScriptInfo;
using test::TrustOnly;

using Messages = std::vector<Bytes>;

// ---------------------------------------------------------------------------
// Stream format

Messages assemble(const Bytes& stream, std::size_t split) {
  // The stream is fed in two pieces cut at `split`, so a length prefix or body cut in half must be
  // carried over to the second feed; each feed must report success.
  SocketMessageAssembler a;
  Messages out;
  EXPECT_TRUE(a.feed(std::span(stream).first(split), out).ok());
  EXPECT_TRUE(a.feed(std::span(stream).subspan(split), out).ok());
  return out;
}

TEST(SocketStream, MessagesRoundTripAtEverySplit) {
  const Messages sent = {test::ascii("a"), {}, test::ascii("bc")};
  Bytes stream;
  for (const auto& m : sent) {
    encode_socket_length(m.size(), stream);
    stream.insert(stream.end(), m.begin(), m.end());
  }
  // Lengths below 128 take a single byte, so each message costs one byte more than its contents:
  // six bytes for three messages, the empty one being just its zero length.
  EXPECT_EQ(stream, test::hex("01 61 00 02 62 63"));
  // Splits run from 0 to the whole size, so an empty first or an empty second piece is included.
  for (std::size_t split = 0; split <= stream.size(); ++split) EXPECT_EQ(assemble(stream, split), sent) << split;

  // One byte at a time: every length form is waited for, never misread.
  Bytes big;
  // 70000 is above 65535, so its length takes the marker and four bytes; fed one byte at a time,
  // the assembler sees the prefix incomplete after each of the first four bytes before it can read
  // the body.
  encode_socket_length(70000, big);
  Bytes body = test::pattern(70000);
  big.insert(big.end(), body.begin(), body.end());
  SocketMessageAssembler a;
  Messages out;
  // No single-byte feed may fail, even those that end inside the prefix.
  for (std::uint8_t b : big) ASSERT_TRUE(a.feed(std::span(&b, 1), out).ok());
  EXPECT_EQ(out, Messages{body});
}

TEST(SocketStream, LengthsAreWrittenShortestAndReadInEveryIntegerForm) {
  struct Case {
    std::uint64_t n;
    const char* shortest;
  };
  // Unsigned forms chosen by size: up to 127 a single byte, then cc with one byte, cd with two, ce
  // with four and cf with eight, each big-endian; 128 is the first value that needs cc.
  for (const Case& c : std::vector<Case>{{0, "00"},
                                         {127, "7f"},
                                         {128, "cc 80"},
                                         {255, "cc ff"},
                                         {256, "cd 01 00"},
                                         {65535, "cd ff ff"},
                                         {65536, "ce 00 01 00 00"},
                                         {0xffffffff, "ce ff ff ff ff"},
                                         {0x100000000, "cf 00 00 00 01 00 00 00 00"}}) {
    Bytes out;
    encode_socket_length(c.n, out);
    EXPECT_EQ(out, test::hex(c.shortest)) << c.n;
  }

  struct Read {
    const char* bytes;
    std::uint64_t n;
  };
  // Reading also accepts longer unsigned forms than needed and the signed forms d0 to d3 when
  // their value is not negative; d1 01 00 is 256 in big-endian order.
  for (const Read& r : std::vector<Read>{{"05", 5},
                                         {"cc 05", 5},
                                         {"cd 00 05", 5},
                                         {"ce 00 00 00 05", 5},
                                         {"cf 00 00 00 00 00 00 00 05", 5},
                                         {"d0 05", 5},
                                         {"d1 01 00", 256},
                                         {"d2 00 01 00 00", 65536},
                                         {"d3 00 00 00 01 00 00 00 00", 0x100000000},
                                         {"d0 00", 0}}) {
    SocketStreamDecoder d;
    const Bytes bytes = test::hex(r.bytes);
    // Too few bytes: wait.
    d.feed(std::span(bytes).first(bytes.size() - 1));
    auto partial = d.next();
    ASSERT_TRUE(partial.ok()) << r.bytes;
    EXPECT_FALSE(*partial) << r.bytes;
    d.feed(std::span(bytes).last(1));
    auto item = d.next();
    // With the last byte the same decoder yields the length, so the partial bytes were kept
    // between feeds.
    ASSERT_TRUE(item.ok() && *item) << r.bytes;
    EXPECT_EQ(**item, SocketStreamItem{SocketStreamItem::Length{r.n}}) << r.bytes;
  }
}

TEST(SocketStream, NegativeOrNonIntegerLengthsBreakTheStream) {
  // Each entry is either a signed form whose value is negative, such as d0 80 with its sign bit
  // set, or a marker that is no integer form at all.
  for (const char* bad : {"ff", "e0", "d0 80", "d1 ff ff", "d2 80 00 00 00", "d3 ff ff ff ff ff ff ff ff", "c0",
                          "c2", "a1 61", "ca 00 00 00 00", "cb 00 00 00 00 00 00 00 00", "91 01", "c4 01 61"}) {
    SocketStreamDecoder d;
    d.feed(test::hex(bad));
    EXPECT_FALSE(d.next().ok()) << bad;
    EXPECT_FALSE(d.next().ok()) << bad;  // and stays broken
    SocketMessageAssembler a;
    Messages out;
    // The bad prefix follows a complete message in the same feed, so the error must not discard
    // output already produced in that call.
    EXPECT_FALSE(a.feed(test::cat({test::hex("01 61"), test::hex(bad)}), out).ok()) << bad;
    EXPECT_EQ(out, Messages{test::ascii("a")}) << bad;  // what came before still counts
  }
}

TEST(SocketStream, OversizedMessagesAreSkippedWithoutBeingHeld) {
  // Exactly the limit is a message; one byte more is skipped as it passes.
  for (std::size_t n : {kMaxReliableMessage, kMaxReliableMessage + 1}) {
    // Each round starts a fresh assembler with just the length prefix, then feeds the body in 64
    // KiB chunks.
    SocketMessageAssembler a;
    Messages out;
    Bytes head;
    encode_socket_length(n, head);
    ASSERT_TRUE(a.feed(head, out).ok());
    const Bytes chunk(65536, 0x5a);
    std::size_t fed = 0;
    std::size_t most_held = 0;
    while (fed < n) {
      const std::size_t k = std::min(chunk.size(), n - fed);
      ASSERT_TRUE(a.feed(std::span(chunk).first(k), out).ok());
      fed += k;
      // The peak of held() across chunks shows whether the body was ever accumulated.
      most_held = std::max(most_held, a.held());
    }
    Bytes next;
    encode_socket_length(1, next);
    next.push_back('z');
    // A one-byte message right after the body checks that exactly n bytes were consumed and the
    // framing stays aligned.
    ASSERT_TRUE(a.feed(next, out).ok());
    if (n == kMaxReliableMessage) {
      ASSERT_EQ(out.size(), 2u);
      EXPECT_EQ(out[0].size(), n);
    } else {
      ASSERT_EQ(out.size(), 1u);
      // One byte over the limit, the message is dropped and at most one chunk was ever held.
      EXPECT_LE(most_held, chunk.size());
    }
    EXPECT_EQ(out.back(), test::ascii("z"));
    EXPECT_EQ(a.held(), 0u);
  }
}

TEST(SocketError, Texts) {
  // The too-large text names the size it is given, so the reliable limit reads as 10485760 bytes.
  EXPECT_EQ(SocketError::too_large(kMaxReliableMessage).message(), "message can be at most 10485760 bytes long");
  EXPECT_EQ(SocketError::closed().message(), "socket closed");
}

// ---------------------------------------------------------------------------
// Socket map

TEST(SocketMap, OwnSocketsByNumberRemoteOnesByAddress) {
  // Own sockets are found by kind and number alone; sockets a peer opens are found by kind, peer
  // and number.
  SocketMap map;
  // Own socket towards peer 5, number 7, with priority 1 and label 2; inserting the first socket
  // of a number replaces nothing.
  auto own = make_reliable_socket(SocketSetup{{}, {}, SocketAddress::make(5, 7), 1, 2});
  EXPECT_EQ(map.insert(SocketKind::Reliable, own), nullptr);

  struct Case {
    const char* name;
    SocketKind kind;
    SocketAddress address;
    enum { Own, Ignored, New } expect;
  };
  // An answer is matched by kind and number only, so one from peer 9 still reaches the socket
  // opened towards peer 5; peer ID 0 is never taken, with or without the reply flag.
  const std::vector<Case> cases = {
      {"answer from the peer", SocketKind::Reliable, SocketAddress::make(5, 7, true), Case::Own},
      {"answer from another peer", SocketKind::Reliable, SocketAddress::make(9, 7, true), Case::Own},
      {"answer on another number", SocketKind::Reliable, SocketAddress::make(5, 8, true), Case::Ignored},
      {"answer of the other kind", SocketKind::Unreliable, SocketAddress::make(5, 7, true), Case::Ignored},
      {"peer ID 0", SocketKind::Reliable, SocketAddress::make(0, 7), Case::Ignored},
      {"peer ID 0 answering", SocketKind::Reliable, SocketAddress::make(0, 7, true), Case::Ignored},
      {"opened by the peer", SocketKind::Reliable, SocketAddress::make(5, 7), Case::New},
      {"same number, other kind", SocketKind::Unreliable, SocketAddress::make(5, 7), Case::New},
  };
  for (const Case& c : cases) {
    // New inbound sockets take their priority and label, 3 and 4 here, from the setup passed with
    // the first arrival.
    auto s = map.incoming(c.kind, c.address.bits(), SocketSetup{{}, {}, {}, 3, 4});
    switch (c.expect) {
      case Case::Own: EXPECT_EQ(s, own) << c.name; break;
      case Case::Ignored: EXPECT_EQ(s, nullptr) << c.name; break;
      case Case::New: {
        ASSERT_NE(s, nullptr) << c.name;
        EXPECT_NE(s, own) << c.name;
        SocketAddress inbound = c.address;
        // The socket the peer opened is addressed with the reply flag set, so what it sends goes
        // back as answers to the opener's socket.
        inbound.set_is_reply(true);
        EXPECT_EQ(s->address(), inbound) << c.name;
        const SocketInformation info = s->information();
        EXPECT_EQ(info, (SocketInformation{c.kind, true, 5, 3, 4, 0})) << c.name;
        // Later arrivals find the same socket, whatever their header says.
        EXPECT_EQ(map.incoming(c.kind, c.address.bits(), SocketSetup{{}, {}, {}, 8, 9}), s) << c.name;
        break;
      }
    }
  }
  // The own socket plus the two opened by peer 5, one of each kind, on number 7.
  EXPECT_EQ(map.size(), 3u);
  // Bits above the address are not part of it.
  EXPECT_EQ(map.incoming(SocketKind::Reliable, SocketAddress::make(5, 7).bits() | (1ull << 60), {}),
            map.incoming(SocketKind::Reliable, SocketAddress::make(5, 7).bits(), {}));

  // Replying to the peer's socket is an own socket too; a second socket with
  // the number of the first replaces it.
  auto again = make_reliable_socket(SocketSetup{{}, {}, SocketAddress::make(6, 7), 0, 0});
  // Number 7 belongs to `own`, so `again` replaces it even though it points at peer 6, and insert
  // hands back the socket it replaced.
  EXPECT_EQ(map.insert(SocketKind::Reliable, again), own);
  EXPECT_EQ(map.incoming(SocketKind::Reliable, SocketAddress::make(6, 7, true).bits(), {}), again);
  // take_all returns the three sockets present, `again` and the two inbound ones, and leaves the
  // map empty.
  EXPECT_EQ(map.take_all().size(), 3u);
  EXPECT_EQ(map.size(), 0u);
}

// Sockets nobody holds any more are let go: those the peer opened entirely (a
// later message makes a new one), own ones down to a record that brings them
// back, closed and with the same id, when an answer comes.
TEST(SocketMap, UnheldSocketsAreLetGo) {
  SocketMap map;
  // `own` stays held by the test, `unheld` is owned by the map alone, `held` is an inbound socket
  // the test keeps, and the socket behind `first_id` is inbound and dropped at once.
  auto own = make_unreliable_socket(SocketSetup{{}, {}, SocketAddress::make(5, 1), 0, 0});
  map.insert(SocketKind::Unreliable, own);
  auto unheld = make_reliable_socket(SocketSetup{{}, {}, SocketAddress::make(5, 2), 6, 7});
  const std::uint32_t unheld_id = unheld->id();
  map.insert(SocketKind::Reliable, std::move(unheld));
  auto held = map.incoming(SocketKind::Unreliable, SocketAddress::make(6, 1).bits(), {});
  const std::uint32_t held_id = held->id();
  const std::uint32_t first_id = map.incoming(SocketKind::Reliable, SocketAddress::make(6, 2).bits(), {})->id();
  std::size_t most_live = 0;
  // Every third port inserts an own socket nobody keeps; the other ports open inbound sockets
  // whose results are discarded, so only the map refers to them.
  for (std::uint32_t port = 10; port < 10000; ++port) {
    const auto kind = static_cast<SocketKind>(port % 2);
    if (port % 3 == 0) {
      map.insert(kind, make_unreliable_socket(SocketSetup{{}, {}, SocketAddress::make(8, port), 0, 0}));
    } else {
      (void)map.incoming(kind, SocketAddress::make(7, port).bits(), {});
    }
    map.take_released();
    // size() counts retired records too, so the difference is the sockets still live, which must
    // stay within twice kFirstSweep plus one however long the loop runs.
    most_live = std::max(most_live, map.size() - map.retired());
  }
  EXPECT_LE(most_live, 2 * SocketMap::kFirstSweep + 1);
  // Only own sockets leave a record: ports 12 to 9999 divisible by 3 give 3330 of them, so more
  // than 3000 must remain.
  EXPECT_GT(map.retired(), 3000u);

  EXPECT_EQ(map.incoming(SocketKind::Unreliable, SocketAddress::make(5, 1, true).bits(), {}), own);
  // Peer 9 differs from the peer 5 the record points at, yet matches, since answers go by kind and
  // number; the revived socket keeps its address, priority 6 and label 7, and is not inbound.
  auto back = map.incoming(SocketKind::Reliable, SocketAddress::make(9, 2, true).bits(), {});
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->id(), unheld_id);
  EXPECT_EQ(back->address(), SocketAddress::make(5, 2));
  EXPECT_EQ(back->information(), (SocketInformation{SocketKind::Reliable, false, 5, 6, 7, 0}));
  EXPECT_EQ(map.incoming(SocketKind::Reliable, SocketAddress::make(5, 2, true).bits(), {}), back);
  // Records are per kind, and no unreliable socket ever had number 2.
  EXPECT_EQ(map.incoming(SocketKind::Unreliable, SocketAddress::make(5, 2, true).bits(), {}), nullptr);
  // A new socket with a retired number takes its answers.
  auto fresh = make_reliable_socket(SocketSetup{{}, {}, SocketAddress::make(3, 9000), 0, 0});
  // A retired record does not count as a socket to replace, so insert returns null.
  EXPECT_EQ(map.insert(SocketKind::Reliable, fresh), nullptr);
  EXPECT_EQ(map.incoming(SocketKind::Reliable, SocketAddress::make(3, 9000, true).bits(), {}), fresh);

  // The inbound socket the test holds was kept; the unheld one from peer 6 was removed entirely,
  // so a new arrival makes a new socket with a new id.
  EXPECT_EQ(map.incoming(SocketKind::Unreliable, SocketAddress::make(6, 1).bits(), {})->id(), held_id);
  auto again = map.incoming(SocketKind::Reliable, SocketAddress::make(6, 2).bits(), {});
  EXPECT_NE(again->id(), first_id);
  EXPECT_TRUE(again->information().inbound);
  map.take_all();
  EXPECT_EQ(map.size(), 0u);
}

// The socket a create call made; throws when it made none.
std::shared_ptr<Socket> made(Result<std::shared_ptr<Socket>, SocketCreateError> r) {
  if (!r.ok()) throw std::runtime_error("no socket made");
  return std::move(r).value();
}

// ---------------------------------------------------------------------------
// Two rooms through the reference server

// What a room delivers: its joins and its socket messages. With a budget, the
// messages held are charged to it until the test takes them.
struct Inbox {
  // Guards joins and messages, which the room's threads fill while the test thread waits on `cv`.
  std::mutex mutex;
  std::condition_variable cv;
  std::size_t joins = 0;
  std::deque<DownstreamMessage::Socket> messages;
  std::shared_ptr<ByteBudget> budget;

  Downstream downstream() {
    return [this](DownstreamMessage m) {
      {
        std::lock_guard lock(mutex);
        // Only Joined statuses are counted; a reconnect after a kick brings a second one.
        if (auto* s = std::get_if<DownstreamMessage::Status>(&m.v); s && s->status == RoomStatus::Joined) ++joins;
        if (auto* s = std::get_if<DownstreamMessage::Socket>(&m.v)) {
          // Charged on delivery and released in next(), so the budget follows the bytes delivered
          // and not yet taken.
          if (budget) budget->charge(s->message.size());
          messages.push_back(std::move(*s));
        }
      }
      // Notified after the lock is dropped, so a woken waiter can take the mutex at once.
      cv.notify_all();
    };
  }
  void wait_joins(std::size_t n) {
    std::unique_lock lock(mutex);
    // Joins and messages are each waited for up to 30 seconds before the test fails by exception.
    if (!cv.wait_for(lock, 30s, [&] { return joins >= n; })) throw std::runtime_error("room did not join");
  }
  DownstreamMessage::Socket next() {
    std::unique_lock lock(mutex);
    if (!cv.wait_for(lock, 30s, [&] { return !messages.empty(); })) throw std::runtime_error("no socket message");
    auto m = std::move(messages.front());
    messages.pop_front();
    if (budget) budget->release(m.message.size());
    return m;
  }
  // The next message, sending `probe` on `socket` while none comes (datagrams may be lost).
  DownstreamMessage::Socket next_probing(Socket& socket, const Bytes& probe) {
    // Up to 100 rounds of sending and then waiting 100 ms, about 10 seconds; probes that arrive
    // late stay queued behind the returned message.
    for (int i = 0; i < 100; ++i) {
      EXPECT_TRUE(socket.send(probe).ok());
      std::unique_lock lock(mutex);
      if (cv.wait_for(lock, 100ms, [&] { return !messages.empty(); })) {
        auto m = std::move(messages.front());
        messages.pop_front();
        return m;
      }
    }
    throw std::runtime_error("no datagram arrived");
  }
};

// Polls `done` (the room's threads give no other sign) for up to a minute.
template <class F>
void wait_until(F done, const char* what) {
  // 6000 polls 10 ms apart make the minute.
  for (int i = 0; i < 6000; ++i) {
    if (done()) return;
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error(what);
}

PeerId wait_peer_id(const Room& room) {
  // 3000 polls of 10 ms: up to 30 seconds for the room to learn its own peer ID.
  for (int i = 0; i < 3000; ++i) {
    if (auto id = room.own_peer_id()) return *id;
    std::this_thread::sleep_for(10ms);
  }
  throw std::runtime_error("no own peer ID");
}

class SocketRooms : public ::testing::Test {
 protected:
  void SetUp() override {
    const ScriptInfo& info = room_server();
    // Without a running reference server the whole fixture is skipped.
    if (!info.skip_reason.empty()) VORN_SKIP_WITHOUT(info.skip_reason);
    // The server script's ready report supplies the `ca` value trusted here and, in join, each
    // user's token; each join waits for Joined before the peer IDs are read.
    trust_.emplace(info.ready.at("ca").get<std::string>());
    pool_ = test::must(ConnectionPool::create(), "pool");
    alice_ = join("alice", alice_in_);
    bob_ = join("bob", bob_in_);
    alice_id_ = wait_peer_id(*alice_);
    bob_id_ = wait_peer_id(*bob_);
  }
  void TearDown() override {
    // Rooms go before the pool is shut down, and shutdown stops the pool's thread before the
    // inboxes it calls into are destroyed.
    alice_.reset();
    bob_.reset();
    if (pool_) pool_->shutdown();
  }

  std::shared_ptr<Room> join(const std::string& user, Inbox& inbox) {
    HelloRoom hello;
    hello.token = room_server().ready.at("tokens").at(user).get<std::string>();
    auto room =
        Room::create(pool_, std::move(hello), RoomConfig{std::nullopt, nullptr, inbox.downstream(), {}, inbox.budget});
    inbox.wait_joins(1);
    return room;
  }

  std::optional<TrustOnly> trust_;
  std::shared_ptr<ConnectionPool> pool_;
  // Inboxes outlive the pool's thread.
  Inbox alice_in_, bob_in_;
  std::shared_ptr<Room> alice_, bob_;
  PeerId alice_id_ = 0, bob_id_ = 0;
};

TEST_F(SocketRooms, ReliableMessagesArriveWholeInOrderAndCanBeAnswered) {
  // Number 42 with priority 3 and label 4; the information reads not inbound, with nothing unsent
  // yet.
  auto out = made(alice_->create_reliable_socket(bob_id_, 42, 3, 4));
  EXPECT_EQ(out->information(), (SocketInformation{SocketKind::Reliable, false, bob_id_, 3, 4, 0}));
  // Sizes run from empty up to exactly the reliable limit; one byte more is refused at send.
  const Messages sent = {{}, test::ascii("hello"), test::pattern(65536, 1), test::pattern(kMaxReliableMessage, 2)};
  for (const auto& m : sent) ASSERT_TRUE(out->send(m).ok());
  auto too_large = out->send(Bytes(kMaxReliableMessage + 1));
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error().message(), "message can be at most 10485760 bytes long");

  std::shared_ptr<Socket> in;
  for (const auto& m : sent) {
    // Messages come in sending order on a single inbound socket, tagged with bob's room reference.
    auto got = bob_in_.next();
    EXPECT_EQ(got.room_ref, bob_->reference_id());
    EXPECT_TRUE(got.message == m) << got.message.size() << " bytes for " << m.size();
    if (!in) in = got.socket;
    EXPECT_EQ(got.socket, in);
  }
  // Once bob has everything, alice's queue is empty; the inbound socket mirrors the header with
  // alice as peer.
  EXPECT_EQ(out->information().unsent_bytes, 0u);
  EXPECT_EQ(in->information(), (SocketInformation{SocketKind::Reliable, true, alice_id_, 3, 4, 0}));
  EXPECT_NE(in->id(), out->id());

  // The answer reaches the socket that was opened.
  ASSERT_TRUE(in->send(test::ascii("pong")).ok());
  auto answer = alice_in_.next();
  EXPECT_EQ(answer.socket, out);
  EXPECT_EQ(answer.message, test::ascii("pong"));

  // What was accepted before close is still delivered; nothing after it.
  ASSERT_TRUE(out->send(test::ascii("last")).ok());
  out->close();
  // A second close is harmless.
  out->close();
  auto closed = out->send(test::ascii("late"));
  ASSERT_FALSE(closed.ok());
  EXPECT_EQ(closed.error().message(), "socket closed");
  EXPECT_EQ(bob_in_.next().message, test::ascii("last"));
  // The peer's own direction stays open.
  ASSERT_TRUE(in->send(test::ascii("still here")).ok());
  EXPECT_EQ(alice_in_.next().message, test::ascii("still here"));
}

TEST_F(SocketRooms, UnreliableMessagesArriveAsSentAndFitADatagram) {
  // 0xFFFFF is the largest 20-bit number; the inbound side sees it with alice as peer and the
  // reply flag set.
  auto out = made(alice_->create_unreliable_socket(bob_id_, 0xFFFFF, 1, 2));
  auto got = bob_in_.next_probing(*out, test::ascii("ping"));
  EXPECT_EQ(got.message, test::ascii("ping"));
  EXPECT_EQ(got.socket->information(), (SocketInformation{SocketKind::Unreliable, true, alice_id_, 1, 2, 0}));
  EXPECT_EQ(got.socket->address(), SocketAddress::make(alice_id_, 0xFFFFF, true));

  // A payload as large as the connection's maximum datagram is already refused, and the error
  // names that maximum.
  const auto max = alice_->session_writer()->connection()->max_datagram_size();
  ASSERT_TRUE(max.has_value());
  auto too_large = out->send(Bytes(*max));
  ASSERT_FALSE(too_large.ok());
  EXPECT_EQ(too_large.error(), SocketError::too_large(*max));

  // The answer also goes by datagram, so bob's socket probes until alice's socket gets one.
  auto answer = alice_in_.next_probing(*got.socket, test::ascii("pong"));
  EXPECT_EQ(answer.socket, out);
  EXPECT_EQ(answer.message, test::ascii("pong"));

  out->close();
  EXPECT_EQ(out->send(test::ascii("late")).error(), SocketError::closed());
}

TEST_F(SocketRooms, AStreamTheServerRefusesClosesTheSocket) {
  // Nobody in the room has this peer ID: the server stops the stream, the
  // writer ends and drops what is queued.
  auto out = made(alice_->create_reliable_socket(bob_id_ + alice_id_ + 1000, 1, 0, 0));
  Status<SocketError> sent;
  // Up to 3000 bursts of 50 sends of 1000 bytes, 10 ms apart, about 30 seconds, until a send
  // reports the socket closed.
  for (int i = 0; i < 3000 && sent.ok(); ++i) {
    // Bursts, so that messages are still queued when the writer gives up.
    for (int j = 0; j < 50 && sent.ok(); ++j) sent = out->send(test::pattern(1000));
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(sent.error(), SocketError::closed());
  // The dropped queue leaves no unsent bytes behind.
  EXPECT_EQ(out->information().unsent_bytes, 0u);
  // The session is unharmed.
  auto fine = made(alice_->create_reliable_socket(bob_id_, 2, 0, 0));
  ASSERT_TRUE(fine->send(test::ascii("ok")).ok());
  EXPECT_EQ(bob_in_.next().message, test::ascii("ok"));
}

TEST_F(SocketRooms, CreationNeedsASessionAndANumberInRange) {
  // 0x100000 is one past the 20-bit range; 0xFFFFFFFF is far past it.
  EXPECT_EQ(alice_->create_reliable_socket(bob_id_, 0x100000, 0, 0).error().kind,
            SocketCreateError::Kind::NumberOutOfRange);
  EXPECT_EQ(alice_->create_unreliable_socket(bob_id_, 0xFFFFFFFF, 0, 0).error().kind,
            SocketCreateError::Kind::NumberOutOfRange);
  // A datagram header carries no negative priority or label; a stream hello does.
  for (auto [priority, label] : {std::pair{-1, 0}, std::pair{0, -7}})
    EXPECT_EQ(alice_->create_unreliable_socket(bob_id_, 3, priority, label).error().kind,
              SocketCreateError::Kind::NegativeHeader);
  // A reliable socket takes priority -1 and label -7, and bob's side reports them unchanged.
  auto negative = made(alice_->create_reliable_socket(bob_id_, 4, -1, -7));
  ASSERT_TRUE(negative->send(test::ascii("low")).ok());
  const auto got = bob_in_.next();
  EXPECT_EQ(got.message, test::ascii("low"));
  EXPECT_EQ(got.socket->information(), (SocketInformation{SocketKind::Reliable, true, alice_id_, -1, -7, 0}));
  alice_->close();
  // Up to 30 seconds for the session writer to go away after close.
  for (int i = 0; i < 3000 && alice_->session_writer(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(alice_->create_reliable_socket(bob_id_, 1, 0, 0).error().kind, SocketCreateError::Kind::NotConnected);
  EXPECT_EQ(alice_->create_unreliable_socket(bob_id_, 1, 0, 0).error().kind, SocketCreateError::Kind::NotConnected);
}

TEST_F(SocketRooms, SocketsOfALostSessionAreClosedAndNewOnesWork) {
  auto reliable = made(alice_->create_reliable_socket(bob_id_, 1, 0, 0));
  auto unreliable = made(alice_->create_unreliable_socket(bob_id_, 2, 0, 0));
  ASSERT_TRUE(reliable->send(test::ascii("before")).ok());
  EXPECT_EQ(bob_in_.next().message, test::ascii("before"));
  const auto old_writer = alice_->session_writer();

  // The server drops alice's session; her room joins again, which shows as a second join and a new
  // session writer.
  ASSERT_TRUE(room_server_control({{"kick", alice_id_}}));
  alice_in_.wait_joins(2);
  EXPECT_NE(alice_->session_writer(), old_writer);
  // Sockets of the old session are closed for both kinds.
  for (Socket* s : {reliable.get(), unreliable.get()}) {
    auto sent = s->send(test::ascii("after"));
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().message(), "socket closed");
  }
  // Number 1 can be used again in the new session.
  auto fresh = made(alice_->create_reliable_socket(bob_id_, 1, 0, 0));
  ASSERT_TRUE(fresh->send(test::ascii("again")).ok());
  EXPECT_EQ(bob_in_.next().message, test::ascii("again"));
}

// Bob's room holds at most kLimit bytes of unread socket messages.
class HeldSocketRooms : public SocketRooms {
 protected:
  static constexpr std::size_t kLimit = 256 * 1024;
  void SetUp() override {
    // The budget must exist before the base SetUp joins bob's room, which hands it to the room's
    // config.
    bob_in_.budget = ByteBudget::create(kLimit);
    SocketRooms::SetUp();
  }
};

TEST_F(HeldSocketRooms, AnUnreadRoomStopsReadingReliableSocketsAndLosesNothing) {
  const ByteBudget& budget = *bob_in_.budget;
  // UDP bytes bob's connection has received, to bound what crossed the wire while he does not
  // read.
  const auto bob_rx = [&] { return bob_->session_writer()->connection()->stats().udp_rx_bytes; };
  const std::uint64_t rx_before = bob_rx();
  // 8 MiB: far past the budget and the stream's receive window, within what
  // the server relays for a slow receiver (16 MiB).
  constexpr std::size_t kMessages = 128;
  constexpr std::size_t kSize = 64 * 1024;
  auto out = made(alice_->create_reliable_socket(bob_id_, 1, 0, 0));
  for (std::size_t i = 0; i < kMessages; ++i)
    ASSERT_TRUE(out->send(test::pattern(kSize, static_cast<std::uint8_t>(i))).ok());
  ASSERT_TRUE(out->send(test::ascii("end")).ok());

  // The reader waits on the budget, having read at most one chunk past it,
  // and the server can send no further than the stream's window: bob
  // received about the budget and one window.
  wait_until([&] { return budget.waiting() == 1; }, "the socket stream was not held back");
  wait_until([&] { return out->information().unsent_bytes == 0; }, "alice did not send everything");
  EXPECT_TRUE(budget.over());
  // Held bytes stay within the limit plus two 64 KiB messages.
  EXPECT_LE(budget.held(), kLimit + 2 * kSize);
  // Received bytes stay under the budget, one stream receive window and 512 KiB of slack.
  EXPECT_LT(bob_rx() - rx_before, kLimit + quic::QuicConnection::kStreamReceiveWindow + 512 * 1024);

  // Reading lets it go on: everything arrives, in order.
  for (std::size_t i = 0; i < kMessages; ++i) {
    // Each next() releases that message's bytes, letting the held reader go on.
    auto got = bob_in_.next();
    ASSERT_TRUE(got.message == test::pattern(kSize, static_cast<std::uint8_t>(i))) << i;
  }
  EXPECT_EQ(bob_in_.next().message, test::ascii("end"));
  // Nothing stays charged and no reader is left waiting.
  EXPECT_EQ(budget.held(), 0u);
  EXPECT_EQ(budget.waiting(), 0u);
}

TEST_F(HeldSocketRooms, AReaderHeldBackWhenThePoolStopsLeavesNothingBehind) {
  auto out = made(alice_->create_reliable_socket(bob_id_, 1, 0, 0));
  // 16 messages of 64 KiB, 1 MiB in all, are well past the 256 KiB budget, so bob's reader blocks.
  for (int i = 0; i < 16; ++i) ASSERT_TRUE(out->send(test::pattern(64 * 1024)).ok());
  wait_until([&] { return bob_in_.budget->waiting() == 1; }, "the socket stream was not held back");
  // Dropping bob's room and shutting the pool down must release the blocked reader rather than
  // leave it waiting.
  bob_.reset();
  pool_->shutdown();
  EXPECT_EQ(bob_in_.budget->waiting(), 0u);
}

}  // namespace
}  // namespace vorn::client

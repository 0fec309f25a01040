// Stream state without a connection: receive buffer, send chunks, acknowledgements, flags.
#include <gtest/gtest.h>

#include "test_util.hpp"
#include "transport/quic_stream.hpp"

namespace {

using namespace vorn::quic::detail;
using vorn::test::Bytes;
using vorn::test::pattern;

constexpr std::size_t kChunk = ChunkPool::kChunkSize;

Bytes unread_bytes(const StreamState& st) { return Bytes(st.unread_data(), st.unread_data() + st.unread()); }

TEST(QuicStreamTest, ReceiveBufferCompactsAndHandsOverChunks) {
  StreamState st(1, false);
  const Bytes data = pattern(StreamState::kRxCompactThreshold + 1000);
  st.push_rx(data);
  st.take_rx(StreamState::kRxCompactThreshold);
  // A large read front is dropped before more bytes are appended.
  st.push_rx(pattern(10, 7));
  EXPECT_EQ(st.rx_head, 0u);
  EXPECT_EQ(unread_bytes(st), vorn::test::cat({Bytes(data.end() - 1000, data.end()), pattern(10, 7)}));

  // A partial chunk is copied out; the rest stays.
  EXPECT_EQ(st.take_rx_chunk(1000), Bytes(data.end() - 1000, data.end()));
  EXPECT_EQ(st.unread(), 10u);
  // Everything unread from the front hands the buffer over without copying.
  StreamState whole(5, false);
  whole.push_rx(pattern(300));
  const std::uint8_t* whole_base = whole.unread_data();
  Bytes out = whole.take_rx_chunk(300);
  EXPECT_EQ(out.data(), whole_base);
  EXPECT_EQ(whole.unread(), 0u);

  // Reading everything resets the buffer; discarding counts as consumed.
  st.take_rx(10);
  EXPECT_TRUE(st.rx.empty());
  st.push_rx(pattern(40));
  st.take_rx(15);
  st.rx_consumed = 15;
  EXPECT_EQ(st.discard_rx(), 25u);
  EXPECT_EQ(st.rx_consumed, 40u);
  EXPECT_EQ(st.unread(), 0u);
}

TEST(QuicStreamTest, SendChunksFollowSentAndAcknowledgedOffsets) {
  ChunkPool pool;
  StreamState st(0, true);
  const Bytes data = pattern(2 * kChunk + 100);
  st.append_tx(data, pool);
  ASSERT_EQ(st.tx.size(), 3u);
  EXPECT_EQ(st.tx_end, data.size());

  TxSlice slices[4];
  bool fin = true;
  ASSERT_EQ(st.unsent(slices, fin), 3u);
  EXPECT_FALSE(fin);  // not requested
  EXPECT_EQ(slices[2].len, 100u);

  // Part of the second chunk went out: the next slice starts inside it.
  st.on_sent(kChunk + 10, false);
  ASSERT_EQ(st.unsent(slices, fin), 2u);
  EXPECT_EQ(Bytes(slices[0].base, slices[0].base + slices[0].len),
            Bytes(data.begin() + kChunk + 10, data.begin() + 2 * kChunk));

  // The FIN goes only with the last bytes.
  st.fin_requested = true;
  EXPECT_EQ(st.unsent(std::span(slices, 1), fin), 1u);
  EXPECT_FALSE(fin);
  EXPECT_EQ(st.unsent(slices, fin), 2u);
  EXPECT_TRUE(fin);
  st.on_sent(st.tx_end - st.tx_sent, true);
  EXPECT_TRUE(st.fin_sent);
  EXPECT_FALSE(st.send_pending());

  // Acknowledgements free whole chunks and leave the send window once per byte.
  EXPECT_EQ(st.on_acked(kChunk + 5, pool), kChunk + 5);
  EXPECT_EQ(st.tx.size(), 2u);
  EXPECT_EQ(st.tx_base, kChunk);
  EXPECT_EQ(pool.spare(), 1u);
  EXPECT_EQ(st.on_acked(10, pool), 0u);  // an older acknowledgement changes nothing
  EXPECT_EQ(st.release_window(st.tx_end), st.tx_end - (kChunk + 5));
  EXPECT_EQ(st.on_acked(st.tx_end, pool), 0u);
  EXPECT_TRUE(st.tx.empty());
  EXPECT_EQ(pool.spare(), 3u);

  // A recycled chunk is reused.
  StreamState other(4, true);
  other.append_tx(pattern(10), pool);
  EXPECT_EQ(pool.spare(), 2u);
  other.drop_tx(pool);
  EXPECT_EQ(pool.spare(), 3u);
}

TEST(QuicStreamTest, EndsOfEachDirection) {
  struct Case {
    const char* name;
    std::int64_t id;
    bool local;
    void (*before)(StreamState&);
    std::optional<std::uint64_t> rx_reset;  // after the library closes it with code 9
    bool send_pending;
  };
  const Case cases[] = {
      {"local bidi, receive side open", 0, true, [](StreamState&) {}, 9, true},
      {"local uni has no receive side", 2, true, [](StreamState&) {}, std::nullopt, true},
      {"peer uni", 3, false, [](StreamState&) {}, 9, false},
      {"FIN received", 0, true, [](StreamState& s) { s.rx_fin = true; }, std::nullopt, true},
      {"we stopped it", 0, true, [](StreamState& s) { s.rx_stopped = true; }, std::nullopt, true},
      {"peer reset earlier", 1, false, [](StreamState& s) { s.rx_reset = 4; }, 4, true},
      {"we reset it", 0, true, [](StreamState& s) { s.tx_reset = true; }, 9, false},
      {"flow control blocked", 0, true, [](StreamState& s) { s.tx_blocked = true; }, 9, false},
      {"peer stopped it", 0, true, [](StreamState& s) { s.peer_stopped = true; }, 9, false},
  };
  ChunkPool pool;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    StreamState st(c.id, c.local);
    if (st.has_send_side()) st.append_tx(pattern(5), pool);
    c.before(st);
    EXPECT_EQ(st.send_pending(), c.send_pending);
    st.on_closed(9, true);
    EXPECT_TRUE(st.closed);
    EXPECT_EQ(st.rx_reset, c.rx_reset);
  }
}

TEST(QuicStreamTest, PeerStopAndRetirement) {
  ChunkPool pool;
  StreamState st(0, true);
  st.append_tx(pattern(10), pool);
  EXPECT_TRUE(st.on_peer_stopped(std::nullopt));
  EXPECT_FALSE(st.on_peer_stopped(5));  // only the first stop counts
  EXPECT_FALSE(st.stop_code);
  st.on_closed(78, true);  // the code arrives with the close
  EXPECT_EQ(st.stop_code, 78u);

  StreamState reset(4, true);
  reset.tx_reset = true;
  EXPECT_FALSE(reset.on_peer_stopped(1));
  EXPECT_FALSE(reset.peer_stopped);

  // Retirable once closed with no handle and not waiting to be accepted.
  StreamState peer(1, false);
  peer.queued = true;
  peer.on_closed(0, false);
  EXPECT_FALSE(peer.retirable());
  peer.queued = false;
  peer.recv_handle = true;
  EXPECT_FALSE(peer.retirable());
  peer.recv_handle = false;
  EXPECT_TRUE(peer.retirable());
  peer.retired = true;
  EXPECT_FALSE(peer.retirable());

  // Data for a side nobody reads is not buffered.
  StreamState unread(3, false);
  EXPECT_FALSE(unread.rx_wanted());
  unread.recv_handle = true;
  EXPECT_TRUE(unread.rx_wanted());
  unread.rx_stopped = true;
  EXPECT_FALSE(unread.rx_wanted());
}

}  // namespace

// Losses and the peer's STOP_SENDING codes read from qlog records.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "transport/quic_qlog.hpp"

namespace {

using vorn::quic::QlogObserver;
using Stops = std::vector<std::pair<std::uint64_t, std::uint64_t>>;

// Collects, in reporting order, each (stream id, error code) pair that feed reports through its
// callback for one record.
Stops feed(QlogObserver& q, std::string_view record) {
  Stops stops;
  q.feed(record, [&](std::uint64_t id, std::uint64_t code) { stops.emplace_back(id, code); });
  return stops;
}

// Each case uses a fresh observer. Only STOP_SENDING frames in received packets are reported. A
// frame lacking error_code is skipped without losing later frames, and our sent packets are
// ignored. Truncated or unparsable records report nothing and count no loss.
TEST(QuicQlogTest, ReadsLossesAndStopSending) {
  struct Case {
    const char* name;
    std::string record;
    std::uint64_t lost;  // packets counted lost afterwards
    Stops stops;
  };
  const Case cases[] = {
      {"packet lost",
       "\x1e{\"time\":1.5,\"name\":\"recovery:packet_lost\",\"data\":{\"header\":{\"packet_type\":\"1RTT\","
       "\"packet_number\":7}}}\n",
       1, {}},
      {"two STOP_SENDING frames in one packet",
       "\x1e{\"time\":2,\"name\":\"transport:packet_received\",\"data\":{\"frames\":[{\"frame_type\":\"ack\"},"
       "{\"frame_type\":\"stop_sending\",\"stream_id\":4,\"error_code\":78},"
       "{\"frame_type\":\"stop_sending\",\"stream_id\":8,\"error_code\":0}]}}\n",
       0, {{4, 78}, {8, 0}}},
      {"a frame without its code is skipped",
       "\x1e{\"time\":2,\"name\":\"transport:packet_received\",\"data\":{\"frames\":["
       "{\"frame_type\":\"stop_sending\",\"stream_id\":4},{\"frame_type\":\"stop_sending\",\"stream_id\":12,"
       "\"error_code\":5}]}}\n",
       0, {{12, 5}}},
      {"our own STOP_SENDING", 
       "\x1e{\"time\":3,\"name\":\"transport:packet_sent\",\"data\":{\"frames\":[{\"frame_type\":\"stop_sending\","
       "\"stream_id\":4,\"error_code\":9}]}}\n",
       0, {}},
      {"other events", "\x1e{\"time\":3,\"name\":\"recovery:metrics_updated\",\"data\":{\"cwnd\":12000}}\n", 0, {}},
      {"truncated", "\x1e{\"time\":3,\"name\":\"transport:packet_received\",\"data\":{\"frames\":[{\"frame_type\":"
                    "\"stop_sending\",\"stream_id\":4,\"error_code\":",
       0, {}},
      {"no name", "garbage", 0, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    QlogObserver q;
    EXPECT_EQ(feed(q, c.record), c.stops);
    EXPECT_EQ(q.lost_packets(), c.lost);
  }

  // One observer keeps counting across records: feeding the packet_lost record three times gives
  // 3.
  QlogObserver q;
  for (int i = 0; i < 3; ++i) feed(q, cases[0].record);
  EXPECT_EQ(q.lost_packets(), 3u);
}

}  // namespace

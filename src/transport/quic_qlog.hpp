// Reads what ngtcp2 1.11 only reports through its qlog output: packets declared lost
// (it keeps no loss counter) and the peer's STOP_SENDING codes (it has no callback for
// them). A workaround for ngtcp2 1.11; newer versions report both directly.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace vorn::quic {

class QlogObserver {
 public:
  // Feeds one qlog record; calls on_stop_sending(stream_id, code) for every
  // STOP_SENDING frame in a packet received from the peer.
  template <class OnStopSending>
  void feed(std::string_view record, OnStopSending&& on_stop_sending);

  std::uint64_t lost_packets() const { return lost_packets_; }

  // The STOP_SENDING frame starting at the front of `s`, if it is one with both fields;
  // `rest` is moved past it.
  struct StopSending {
    std::uint64_t stream_id;
    std::uint64_t code;
  };
  static std::optional<StopSending> next_stop_sending(std::string_view& rest);

 private:
  enum class Event { Other, PacketLost, PacketReceived };
  static Event event_of(std::string_view record);

  std::uint64_t lost_packets_ = 0;
};

template <class OnStopSending>
void QlogObserver::feed(std::string_view record, OnStopSending&& on_stop_sending) {
  switch (event_of(record)) {
    case Event::PacketLost:
      ++lost_packets_;
      return;
    case Event::PacketReceived:
      for (std::string_view rest = record; !rest.empty();) {
        if (auto stop = next_stop_sending(rest)) on_stop_sending(stop->stream_id, stop->code);
      }
      return;
    case Event::Other:
      return;
  }
}

}  // namespace vorn::quic

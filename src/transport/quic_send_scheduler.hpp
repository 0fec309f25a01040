// Chooses what goes into the next packet: queued datagrams first, then streams with
// bytes or a FIN to send, higher priority first and round-robin within one priority
// (the QUIC library has no stream priorities; it writes the stream it is given).
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "transport/quic_stream.hpp"

namespace vorn::quic::detail {

class SendScheduler {
 public:
  // What to offer the packet being built.
  struct Pick {
    enum class Kind {
      Datagram,  // the oldest queued datagram
      Stream,    // `stream`'s unsent bytes
      Control,   // no stream data: only what the library has (acknowledgements, control frames)
    };
    Kind kind = Kind::Control;
    StreamState* stream = nullptr;
  };

  // Queues `st` behind the streams of its priority if it has something to send.
  void mark_ready(StreamState& st);
  // Takes `st` out of the queue (the stream is being forgotten).
  void remove(StreamState& st);
  // Sets the priority; a queued stream moves behind the streams of its new priority.
  void set_priority(StreamState& st, std::int32_t priority);

  // The next thing to offer the packet being built; streams with nothing to send
  // leave the queue on the way.
  Pick next(bool datagram_queued);
  // No further datagram fits the packet being built.
  void datagram_refused() { datagram_done_ = true; }
  // The offered stream had nothing more to give and the packet has room: the next
  // stream follows in the same packet.
  void stream_exhausted() { ++pos_; }
  // The packet is complete; `last` (the stream that filled it, if any) goes behind the
  // streams of its priority and the next packet starts at the front again.
  void packet_done(StreamState* last);

  // Queued streams, in the order they are offered.
  const std::vector<StreamState*>& queue() const { return ready_; }

 private:
  void insert(StreamState& st);
  void erase_at(std::size_t i);

  std::vector<StreamState*> ready_;  // by priority, highest first; round-robin order within one
  std::size_t pos_ = 0;              // next entry to offer the packet being built
  bool datagram_done_ = false;
};

}  // namespace vorn::quic::detail

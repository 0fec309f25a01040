#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vorn::quic {

// The system calls a batch goes out with. Without one the batch calls the kernel
// directly; tests put a fake in its place to refuse or cut sends. Called once per
// system call, never per datagram.
class UdpSendCalls {
 public:
  virtual ~UdpSendCalls() = default;
  // As sendmsg(2) and sendmmsg(2), except that failures return -errno.
  virtual long sendmsg(int fd, const msghdr& msg, int flags) = 0;
  virtual long sendmmsg(int fd, mmsghdr* msgs, unsigned n, int flags) = 0;
};

// Outgoing UDP datagrams collected while a connection writes, sent with as few
// system calls as the kernel allows: runs of equal-sized datagrams go out as one
// segmented send (UDP GSO), otherwise one sendmmsg for the batch. The socket is
// connected and non-blocking. When the kernel or path refuses segmented sends,
// the same datagrams go out through sendmmsg, and so does every later batch.
class TxBatch {
 public:
  static constexpr std::size_t kCapacity = 64;

  explicit TxBatch(std::size_t max_datagram);

  bool empty() const { return head_ == sizes_.size(); }
  bool full() const { return sizes_.size() >= kCapacity; }
  std::size_t pending() const { return sizes_.size() - head_; }
  void append(std::span<const std::uint8_t> datagram);

  struct Flushed {
    std::size_t datagrams = 0;
    std::size_t bytes = 0;
    bool blocked = false;  // the socket buffer is full; what is left waits for the next flush
  };
  // Sends what is pending, in order; stops at the first datagram the socket has
  // no room for. A datagram the kernel refuses for another reason is dropped
  // (loss recovery resends its contents).
  Flushed flush(int fd);

  bool gso_enabled() const { return gso_; }
  // Sends through `calls` (which must outlive the batch) instead of the kernel; null restores the kernel.
  void set_send_calls(UdpSendCalls* calls) { calls_ = calls; }

 private:
  // Sends datagrams [head_, head_ + n) as one segmented send; the number sent.
  long send_segmented(int fd, std::size_t n, std::size_t segment);
  long send_each(int fd, std::size_t n);
  const std::uint8_t* at(std::size_t i) const { return data_.data() + offsets_[i]; }

  std::size_t max_datagram_;
  std::vector<std::uint8_t> data_;
  std::vector<std::uint32_t> offsets_;
  std::vector<std::uint16_t> sizes_;
  std::size_t head_ = 0;
  bool gso_ = true;
  UdpSendCalls* calls_ = nullptr;
};

// Receives up to `bufs.size()` datagrams with one system call into the given
// buffers; sizes[i] is the length of datagram i. Returns the number received, 0
// when none is waiting, or -errno. A datagram longer than its buffer is dropped.
long receive_batch(int fd, std::span<std::uint8_t> buf, std::size_t slot, std::span<std::size_t> sizes);

}  // namespace vorn::quic

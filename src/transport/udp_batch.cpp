/*
 * Sends queued UDP datagrams in as few system calls as possible, and receives up to 64 at once.
 * TxBatch stores datagrams back to back in data_, with offsets_ and sizes_ indexed alike and head_
 * marking the first unsent one. flush repeatedly picks the next group, sends it either as one
 * segmented sendmsg with UDP_SEGMENT or through sendmmsg, and advances head_ by the count taken.
 * When calls_ is set, it replaces both kernel calls.
 */
#include "transport/udp_batch.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vorn::quic {

namespace {

// One segmented send carries at most this many bytes of payload and segments.
constexpr std::size_t kMaxSegmentedBytes = 65000;
// Bounds both a segmented send and each sendmmsg call, and sizes the on-stack arrays in send_each.
constexpr std::size_t kMaxSegments = 64;

// ENOBUFS is treated like a full socket buffer: the batch stops and keeps its datagrams rather
// than dropping one.
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS; }

}  // namespace

// Reserves room for kCapacity datagrams of max_datagram bytes up front. With 1200 that is 76800
// bytes, so appends within it do not reallocate.
TxBatch::TxBatch(std::size_t max_datagram) : max_datagram_(max_datagram) {
  data_.reserve(kCapacity * max_datagram);
  offsets_.reserve(kCapacity);
  sizes_.reserve(kCapacity);
}

// Once everything queued has been sent, storage is rewound instead of growing, so offsets restart
// at 0. Appending 1200 and then 800 bytes gives offsets 0 and 1200 and sizes 1200 and 800.
void TxBatch::append(std::span<const std::uint8_t> datagram) {
  if (empty()) {
    data_.clear();
    offsets_.clear();
    sizes_.clear();
    head_ = 0;
  }
  offsets_.push_back(static_cast<std::uint32_t>(data_.size()));
  sizes_.push_back(static_cast<std::uint16_t>(datagram.size()));
  data_.insert(data_.end(), datagram.begin(), datagram.end());
}

// Each pass sends at most kMaxSegments datagrams starting at head_ and advances head_ by how many
// were taken. A blocked pass returns with head_ still on the first unsent datagram.
TxBatch::Flushed TxBatch::flush(int fd) {
  Flushed out;
  while (!empty()) {
    long sent = 0;
    std::size_t n = std::min(pending(), kMaxSegments);
    if (gso_) {
      // A run of equal-sized datagrams, optionally ended by one shorter datagram.
      const std::size_t segment = sizes_[head_];
      // With 1200-byte segments, 65000/1200 = 54, so a send carries at most 54 segments even when
      // 64 are pending; max(1, …) still allows one datagram when a single one exceeds the byte
      // cap. Sizes 1200,1200,1200,900,1200 yield n = 4, with the shorter datagram closing the run.
      const std::size_t limit = std::min(n, std::max<std::size_t>(1, kMaxSegmentedBytes / segment));
      n = 1;
      while (n < limit && sizes_[head_ + n] == segment) ++n;
      if (n < limit && sizes_[head_ + n] < segment) ++n;
    }
    // A group of one, or any group once GSO is off, goes through sendmmsg instead.
    if (n > 1 && gso_) {
      sent = send_segmented(fd, n, sizes_[head_]);
      // These errors mean segmentation is unsupported, not that the datagrams are bad. head_ is
      // unchanged, so the loop retries the same group through sendmmsg.
      if (sent == -EIO || sent == -EINVAL || sent == -ENOPROTOOPT || sent == -EOPNOTSUPP) {
        gso_ = false;  // not offered on this path or kernel: this and every later batch use sendmmsg
        continue;
      }
    } else {
      sent = send_each(fd, n);
    }
    // A send that takes zero datagrams counts as blocked, so the loop never spins without
    // progress.
    if (sent == 0 || (sent < 0 && would_block(static_cast<int>(-sent)))) {
      out.blocked = true;  // nothing taken: wait until the socket is writable
      return out;
    }
    if (sent < 0) {
      // Only the head datagram is skipped, even when a whole segmented group failed; the rest are
      // tried again on the next pass.
      sent = 1;  // refused for another reason: dropped like a lost packet
    } else {
      for (std::size_t i = 0; i < static_cast<std::size_t>(sent); ++i) {
        ++out.datagrams;
        out.bytes += sizes_[head_ + i];
      }
    }
    head_ += static_cast<std::size_t>(sent);
  }
  return out;
}

// Relies on datagrams [head_, head_+n) lying contiguously in data_, which append ensures, so one
// iovec covers them all and the kernel cuts it every `segment` bytes.
long TxBatch::send_segmented(int fd, std::size_t n, std::size_t segment) {
  std::size_t len = 0;
  for (std::size_t i = 0; i < n; ++i) len += sizes_[head_ + i];
  iovec iov{const_cast<std::uint8_t*>(at(head_)), len};
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(std::uint16_t))] = {};
  msghdr msg{};
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  msg.msg_control = control;
  msg.msg_controllen = sizeof(control);
  cmsghdr* cm = CMSG_FIRSTHDR(&msg);
  cm->cmsg_level = SOL_UDP;
  cm->cmsg_type = UDP_SEGMENT;
  cm->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
  const auto seg = static_cast<std::uint16_t>(segment);
  std::memcpy(CMSG_DATA(cm), &seg, sizeof(seg));
  // A fake's result is taken as given. The kernel path maps failure to -errno and success to 0,
  // which the next line turns into n.
  const long r = calls_ != nullptr ? calls_->sendmsg(fd, msg, MSG_DONTWAIT)
                                   : (::sendmsg(fd, &msg, MSG_DONTWAIT) < 0 ? -errno : 0);
  return r < 0 ? r : static_cast<long>(n);  // one datagram to the kernel: all segments or none
}

// Returns the count the kernel accepted, which may be below n. A fake's count is clamped to n so
// head_ can never pass the queued datagrams.
long TxBatch::send_each(int fd, std::size_t n) {
  mmsghdr msgs[kMaxSegments];
  iovec iovs[kMaxSegments];
  n = std::min(n, kMaxSegments);
  for (std::size_t i = 0; i < n; ++i) {
    iovs[i] = {const_cast<std::uint8_t*>(at(head_ + i)), sizes_[head_ + i]};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  if (calls_ != nullptr)
    return std::min<long>(calls_->sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT), static_cast<long>(n));
  const int r = ::sendmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT);
  return r < 0 ? -errno : r;
}

// Slots lie `slot` bytes apart in buf, and n is the least of sizes.size(), the number of whole
// slots in buf, and 64. A 96000-byte buf with 1500-byte slots has room for 64 datagrams, but 32
// sizes limits n to 32.
long receive_batch(int fd, std::span<std::uint8_t> buf, std::size_t slot, std::span<std::size_t> sizes) {
  constexpr std::size_t kMax = 64;
  const std::size_t n = std::min({sizes.size(), buf.size() / slot, kMax});
  mmsghdr msgs[kMax];
  iovec iovs[kMax];
  for (std::size_t i = 0; i < n; ++i) {
    iovs[i] = {buf.data() + i * slot, slot};
    msgs[i] = {};
    msgs[i].msg_hdr.msg_iov = &iovs[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  const int r = ::recvmmsg(fd, msgs, static_cast<unsigned>(n), MSG_DONTWAIT, nullptr);
  // When nothing is waiting the result is 0 rather than an error, so callers can poll until empty.
  if (r < 0) return errno == EAGAIN || errno == EWOULDBLOCK ? 0 : -errno;
  for (int i = 0; i < r; ++i)
    sizes[static_cast<std::size_t>(i)] = (msgs[i].msg_hdr.msg_flags & MSG_TRUNC) ? 0 : msgs[i].msg_len;
  return r;
}

}  // namespace vorn::quic

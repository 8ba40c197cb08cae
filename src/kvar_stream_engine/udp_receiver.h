// Datagrams of a bound UDP socket, received in batches with recvmmsg (or,
// on systems without it, one recvmsg call per datagram).
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "packet.h"

#ifdef __linux__
using ReceivedMessage = mmsghdr;
#else
// What mmsghdr holds on Linux.
struct ReceivedMessage {
  msghdr msg_hdr;
  unsigned msg_len;
};
#endif

struct ReceiverStats {
  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  // Calls that returned datagrams.
  uint64_t calls = 0;
};

// Receives from a socket that stays the caller's: bound, sized and made
// non-blocking by whoever created it.
class UdpReceiver {
 public:
  // Datagrams received by one call at most.
  static constexpr unsigned batch = 64;
  static constexpr size_t max_datagram = 65536;
  // How long datagrams may gather once the socket ran dry while they came.
  static constexpr int64_t gather_ns = 2'000'000;

  explicit UdpReceiver(int fd);

  // Hands datagrams to sink, stamped with the real-time clock of the call
  // that received them, until `seconds` have passed or max_packets came;
  // waits in poll() while the socket is empty. seconds 0 takes only what is
  // waiting. Returns the datagrams received; a signal returns early.
  uint64_t receive(PacketSink &sink, double seconds, uint64_t max_packets);
  // Lets the socket go, for its owner to close; receive() then refuses.
  void close() { fd_ = -1; }
  const ReceiverStats &stats() const { return stats_; }

 private:
  int fd_;
  ReceiverStats stats_;
  // Untouched pages of the buffer take no memory: most datagrams are small.
  std::unique_ptr<uint8_t[]> buffer_;
  std::vector<ReceivedMessage> messages_;
  std::vector<iovec> vectors_;
  std::vector<sockaddr_storage> senders_;
};

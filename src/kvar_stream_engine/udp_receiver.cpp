/*
 * Reads datagrams in batches into fixed slots and passes each to a sink with its sender and
 * receive time. The constructor ties every message to its slot of the buffer and its address, and
 * receive() reuses them on each call. Its loop alternates between reading, a short pause while
 * datagrams trickle in, and poll() once the socket is empty.
 */
#include "udp_receiver.h"

#include <errno.h>
#include <netinet/in.h>
#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>
#include <system_error>

namespace {

int64_t clock_ns(clockid_t clock) {
  timespec now;
  clock_gettime(clock, &now);
  return int64_t(now.tv_sec) * 1000000000 + now.tv_nsec;
}

// An address of another family leaves the source as constructed.
SourceAddress sender(const sockaddr_storage &address) {
  SourceAddress source;
  if (address.ss_family == AF_INET) {
    const auto &ipv4 = reinterpret_cast<const sockaddr_in &>(address);
    source.family = SourceAddress::Family::ipv4;
    source.port = ntohs(ipv4.sin_port);
    std::memcpy(source.address.data(), &ipv4.sin_addr, 4);
  } else if (address.ss_family == AF_INET6) {
    const auto &ipv6 = reinterpret_cast<const sockaddr_in6 &>(address);
    source.port = ntohs(ipv6.sin6_port);
    const uint8_t *bytes = ipv6.sin6_addr.s6_addr;
    static const uint8_t mapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    // A dual-stack socket shows IPv4 senders as ::ffff:a.b.c.d.
    if (std::memcmp(bytes, mapped, 12) == 0) {
      source.family = SourceAddress::Family::ipv4;
      std::memcpy(source.address.data(), bytes + 12, 4);
    } else {
      source.family = SourceAddress::Family::ipv6;
      std::memcpy(source.address.data(), bytes, 16);
    }
  }
  return source;
}

// Up to `count` datagrams waiting on the socket: their number, or -1 with errno.
int receive_waiting(int fd, ReceivedMessage *messages, unsigned count) {
#ifdef __linux__
  return recvmmsg(fd, messages, count, MSG_DONTWAIT, nullptr);
#else
  unsigned received = 0;
  for (; received < count; ++received) {
    const ssize_t size = recvmsg(fd, &messages[received].msg_hdr, MSG_DONTWAIT);
    if (size < 0) {
      // Datagrams already read must not be lost to a later error, so their number is returned and
      // the error is left out.
      return received > 0 ? int(received) : -1;
    }
    messages[received].msg_len = unsigned(size);
  }
  return int(received);
#endif
}

}  // namespace

UdpReceiver::UdpReceiver(int fd)
    : fd_(fd),
      buffer_(new uint8_t[batch * max_datagram]),
      messages_(batch),
      vectors_(batch),
      senders_(batch) {
  for (unsigned at = 0; at < batch; ++at) {
    // The messages keep raw pointers into these vectors and the buffer, so none of them may be
    // resized or replaced afterwards.
    vectors_[at] = {buffer_.get() + size_t(at) * max_datagram, max_datagram};
    messages_[at].msg_hdr = msghdr();
    messages_[at].msg_hdr.msg_name = &senders_[at];
    messages_[at].msg_hdr.msg_iov = &vectors_[at];
    messages_[at].msg_hdr.msg_iovlen = 1;
  }
}

uint64_t UdpReceiver::receive(PacketSink &sink, double seconds, uint64_t max_packets) {
  if (fd_ < 0) {
    throw std::invalid_argument("the receiver is closed");
  }
  // Written as a negation so that a NaN drains too, as zero and negative times do.
  bool draining = !(seconds > 0);
  // The cap of 1e9 seconds keeps the product at 1e18, within 64 bits. When draining, the deadline
  // is already now, so the first empty read ends the loop.
  int64_t deadline =
      clock_ns(CLOCK_MONOTONIC) + (draining ? 0 : int64_t(std::fmin(seconds, 1e9) * 1e9));
  uint64_t received = 0;
  // Whether the last call emptied the socket while datagrams were coming.
  bool flowing = false;
  while (received < max_packets) {
    if (flowing && !draining) {
      // Datagrams arrive one by one: read as each comes and every one costs
      // a call. A short pause lets them gather, so that one call takes many.
      int64_t left = deadline - clock_ns(CLOCK_MONOTONIC);
      if (left <= 0) {
        break;
      }
      // At most 2 ms, and never past the deadline.
      timespec pause = {0, long(std::min<int64_t>(left, gather_ns))};
      if (nanosleep(&pause, nullptr) != 0 && errno == EINTR) {
        break;
      }
      // If the read after the pause finds nothing, the loop must go on to poll() rather than pause
      // again.
      flowing = false;
    }
    unsigned wanted = unsigned(std::min<uint64_t>(batch, max_packets - received));
    for (unsigned at = 0; at < wanted; ++at) {
      // The kernel overwrites this with the length of the address it stored, so it is reset before
      // each call: a length left by an IPv4 sender would cut short an IPv6 one.
      messages_[at].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
    }
    int count = receive_waiting(fd_, messages_.data(), wanted);
    if (count > 0) {
      // One time serves the whole batch, taken before the sink runs so that its work does not
      // delay the stamp.
      int64_t now = clock_ns(CLOCK_REALTIME);
      ++stats_.calls;
      for (int at = 0; at < count; ++at) {
        size_t size = messages_[at].msg_len;
        stats_.bytes += size;
        sink.packet(static_cast<const uint8_t *>(vectors_[at].iov_base), size, now,
                    sender(senders_[at]));
      }
      stats_.datagrams += unsigned(count);
      received += unsigned(count);
      // Fewer than asked for means the socket ran dry: 10 of 64 leads to a pause, a full 64 to
      // another read at once.
      flowing = unsigned(count) < wanted;
    } else if (count < 0 && errno == EINTR) {
      break;
    } else if (count < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
      throw std::system_error(errno, std::generic_category(), "receiving datagrams");
    } else {
      int64_t left = deadline - clock_ns(CLOCK_MONOTONIC);
      if (left <= 0) {
        break;
      }
      pollfd waiting = {fd_, POLLIN, 0};
      // Rounded up, so that a wait never ends just short of the deadline.
      if (poll(&waiting, 1, int((left + 999999) / 1000000)) < 0 && errno == EINTR) {
        break;
      }
      continue;
    }
    // Draining goes on until the socket is empty.
    if (!draining && clock_ns(CLOCK_MONOTONIC) >= deadline) {
      // Under a steady stream the socket may never be found empty, so the deadline is checked
      // after each batch as well.
      break;
    }
  }
  return received;
}

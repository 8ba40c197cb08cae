// Packet sinks for tools and tests: one that keeps packets, one that counts
// them, and one that hands each packet to two others.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "packet.h"

// Keeps copies of the packets, their times and senders, in arrival order.
// Locked per packet: sources in several threads may fill it while another
// thread takes what it holds.
class PacketList : public PacketSink {
 public:
  struct Entry {
    size_t offset;  // of the packet's bytes in bytes
    size_t size;
    int64_t capture_ns;
    SourceAddress source;
  };
  struct Packets {
    std::vector<uint8_t> bytes;
    std::vector<Entry> entries;
  };

  void packet(const uint8_t *data, size_t size, int64_t capture_ns,
              const SourceAddress &source) override;
  size_t size();
  // The packets kept so far, which the list then forgets.
  Packets take();

 private:
  std::mutex mutex_;
  Packets kept_;
};

// Counts packets and their bytes (for measuring a source alone).
class PacketCounter : public PacketSink {
 public:
  void packet(const uint8_t *, size_t size, int64_t, const SourceAddress &) override {
    ++packets;
    bytes += size;
  }
  uint64_t packets = 0;
  uint64_t bytes = 0;
};

// Hands each packet to first, then to second; both must outlive the tee.
class PacketTee : public PacketSink {
 public:
  PacketTee(PacketSink &first, PacketSink &second) : first_(first), second_(second) {}
  void packet(const uint8_t *data, size_t size, int64_t capture_ns,
              const SourceAddress &source) override {
    first_.packet(data, size, capture_ns, source);
    second_.packet(data, size, capture_ns, source);
  }

 private:
  PacketSink &first_;
  PacketSink &second_;
};

// Recording packets into a pcapng capture, as UDP datagrams over Ethernet.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "packet.h"

// Writes a section header, one Ethernet interface with nanosecond time
// stamps, and per packet an enhanced packet block with an Ethernet, IP and
// UDP frame from the packet's sender to one destination.
class PcapngWriter : public PacketSink {
 public:
  // Payloads beyond these do not fit the length fields of IPv4 and IPv6.
  static constexpr size_t max_ipv4_payload = 65507;
  static constexpr size_t max_ipv6_payload = 65527;

  // Creates or truncates path; exclusive: creates it, failing where
  // anything (a file, a link) has that name already. Packets from nobody
  // come from default_source (its address, and port as their port); all go
  // to destination. An address of the other IP version is derived where a
  // frame needs one (IPv4 as ::ffff:a.b.c.d).
  PcapngWriter(const std::string &path, const SourceAddress &default_source,
               const SourceAddress &destination, bool exclusive = false);
  ~PcapngWriter() override;
  PcapngWriter(const PcapngWriter &) = delete;
  PcapngWriter &operator=(const PcapngWriter &) = delete;

  // A payload too long for IPv4 goes out over IPv6; one too long for IPv6 is
  // counted in too_long and left out.
  void packet(const uint8_t *data, size_t size, int64_t capture_ns,
              const SourceAddress &source) override;
  // Gets everything written so far onto the disk.
  void flush();
  void close();

  uint64_t packets() const { return packets_; }
  uint64_t too_long() const { return too_long_; }

 private:
  void write_out();
  uint8_t *append(size_t size);

  std::string path_;
  int fd_ = -1;
  SourceAddress default_source_;
  SourceAddress destination4_;
  SourceAddress destination6_;
  std::vector<uint8_t> buffer_;
  size_t used_ = 0;
  uint64_t packets_ = 0;
  uint64_t too_long_ = 0;
};

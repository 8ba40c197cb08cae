// The UDP payloads of a pcap or pcapng capture, handed to a sink in file
// order with their capture times and senders.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "byte_input.h"
#include "capture_clock.h"
#include "packet.h"

// Damage that stops reading: what() is "offset N: reason".
class CaptureError : public std::runtime_error {
 public:
  CaptureError(uint64_t offset, std::string reason);
  uint64_t offset() const { return offset_; }
  const std::string &reason() const { return reason_; }

 private:
  uint64_t offset_;
  std::string reason_;
};

struct CaptureStats {
  // Packet records and blocks read whole; each is a UDP packet, skipped or
  // filtered.
  uint64_t records = 0;
  uint64_t udp_packets = 0;
  // Records without a UDP datagram: other protocols and link types, IP
  // fragments (not reassembled), datagrams cut short.
  uint64_t skipped = 0;
  // UDP datagrams neither from nor to the port asked for.
  uint64_t filtered = 0;
  // Damaged places passed over (with keep_going), and their bytes.
  uint64_t damaged = 0;
  uint64_t damaged_bytes = 0;
  // "offset N: reason" for the first max_errors damaged places.
  std::vector<std::string> errors;
  uint64_t errors_omitted = 0;
};

class CaptureReader {
 public:
  // Larger records or blocks are taken for damage, as libpcap does.
  static constexpr uint32_t max_record = uint32_t(64) << 20;
  static constexpr size_t max_errors = 100;

  // port: only datagrams from or to it (-1: all). Without keep_going damage
  // throws CaptureError; with it, the reader passes over the damage to the
  // next intact record or block and counts it.
  CaptureReader(std::unique_ptr<ByteInput> input, int port = -1, bool keep_going = false);

  // Hands the packets of about budget bytes of capture to sink; false once
  // the capture has ended. Damage throws only after every packet before it
  // has been handed over, and ends the reading. A signal, or a pipe with
  // nothing waiting after some progress, returns early.
  bool read_into(PacketSink &sink, uint64_t budget);

  // Closes the input; the capture ends here.
  void close() {
    input_->close();
    format_ = Format::ended;
  }
  const CaptureStats &stats() const { return stats_; }
  // Bytes of the input consumed so far.
  uint64_t position() const { return input_->position(); }
  std::optional<uint64_t> size() const { return input_->size(); }

 private:
  enum class Format : uint8_t { unknown, pcap, pcapng, ended };
  enum class Step : uint8_t { budget, order_changed, ended };
  struct Interface {
    uint32_t linktype;
    CaptureClock clock;
  };

  void read_file_header();
  template <bool big>
  Step walk_pcap(PacketSink &sink, uint64_t stop);
  template <bool big>
  Step walk_pcapng(PacketSink &sink, uint64_t stop);
  template <bool big>
  void read_interface(const uint8_t *block, uint32_t length);
  template <bool big>
  bool pcap_record_follows();
  template <bool big>
  bool pcapng_block_follows();
  // Passes over damage to the next intact record; false at the end.
  template <bool big>
  bool resync_pcap(uint64_t stop);
  template <bool big>
  bool resync_pcapng(uint64_t stop);

  void deliver(PacketSink &sink, uint32_t linktype, const uint8_t *frame, size_t size,
               int64_t capture_ns, size_t consumed);
  // Throws unless keep_going; then the reader looks for the next intact
  // record from offset on.
  void damage(uint64_t offset, const std::string &reason);
  // Damage confined to one block of a consistent length: only it is skipped.
  void damage_block(const std::string &reason, uint32_t length);
  void count_damage(uint64_t offset, const std::string &reason);
  void resynced();

  std::unique_ptr<ByteInput> input_;
  int port_;
  bool keep_going_;
  Format format_ = Format::unknown;
  // Byte order of the pcap file or the current pcapng section.
  bool big_ = false;
  CaptureStats stats_;

  uint32_t pcap_linktype_ = 0;
  uint32_t pcap_max_length_ = 0;
  int64_t pcap_ns_per_unit_ = 1000;
  uint32_t pcap_fraction_limit_ = 1000000;
  // Seconds of the last pcap record read, once there is one: after damage,
  // a record is looked for near that time.
  bool pcap_seen_ = false;
  uint32_t pcap_seconds_ = 0;

  std::vector<Interface> interfaces_;

  bool resyncing_ = false;
  // The damage has not been stepped over yet.
  bool resync_fresh_ = false;
  uint64_t damage_offset_ = 0;
};

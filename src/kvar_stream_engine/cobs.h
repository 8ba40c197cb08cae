// COBS framing of a packet stream over a byte link (a serial port, a file):
// each packet byte-stuffed so that it holds no zero, then one zero byte, so
// that a receiver that joins mid-stream or loses bytes finds the next packet
// at the next zero.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "byte_input.h"
#include "packet.h"

// The most bytes the encoding of size bytes takes, delimiter included.
constexpr size_t cobs_encoded_bound(size_t size) { return size + size / 254 + 2; }

// Writes the encoding of size bytes and one zero byte to out (room for
// cobs_encoded_bound(size)); returns the bytes written.
size_t cobs_encode(const uint8_t *data, size_t size, uint8_t *out);

struct FramingStats {
  uint64_t frames = 0;   // decoded and handed on
  uint64_t corrupt = 0;  // not valid COBS, or unfinished past max_frame
  uint64_t empty = 0;    // two delimiters in a row, which senders use to resynchronise
  uint64_t bytes = 0;    // fed in
};

// Cuts a COBS stream, fed in pieces of any size, into packets.
class CobsDeframer {
 public:
  // An unfinished frame longer than this is taken for noise on the line and
  // dropped; the largest packet (65,545 bytes) encodes to under 66 KiB.
  static constexpr size_t max_frame = size_t(1) << 20;

  // Hands every frame that data completes to sink, with capture_ns and no
  // sender; keeps the unfinished frame for the next call.
  void feed(const uint8_t *data, size_t size, PacketSink &sink, int64_t capture_ns = 0);
  const FramingStats &stats() const { return stats_; }
  // Bytes of a frame whose delimiter has not arrived (yet).
  size_t unfinished() const { return pending_.size(); }

 private:
  void frame(const uint8_t *data, size_t size, PacketSink &sink, int64_t capture_ns);

  FramingStats stats_;
  std::vector<uint8_t> pending_;
  std::vector<uint8_t> decoded_;
};

// A file, FIFO or standard input ("-") holding a COBS stream.
class CobsFileReader {
 public:
  explicit CobsFileReader(std::unique_ptr<ByteInput> input) : input_(std::move(input)) {}
  // Hands the packets of about budget bytes to sink; false at the end of the
  // input (the unfinished frame stays unfinished). A signal, or a pipe with
  // nothing waiting after some progress, returns early.
  bool read_into(PacketSink &sink, uint64_t budget);
  void close() { input_->close(); }
  const CobsDeframer &deframer() const { return deframer_; }
  uint64_t position() const { return input_->position(); }
  std::optional<uint64_t> size() const { return input_->size(); }

 private:
  std::unique_ptr<ByteInput> input_;
  CobsDeframer deframer_;
};

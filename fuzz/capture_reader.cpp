// libFuzzer harness: hostile bytes as a pcap or pcapng capture for the engine's
// capture reader. Each input is read four times, and the readings must agree:
//
//  - from a memory file in one chunk, passing over damage (keep_going);
//  - through a pipe in 7-byte reads, passing over damage: the same packets,
//    times, senders and counters, wherever the reads split the records;
//  - from a memory file, stopping at damage: the packets before the first
//    damage the first reading met, then an error at its offset;
//  - filtered to port 5005: the same records, split into kept and filtered.
//
// Every packet must be bytes of the input, and the counters must add up. The
// input is also taken for one Ethernet frame, whose inline common-case
// dissection must agree with the general one.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "capture_reader.h"
#include "frames.h"

#define CHECK(condition)                                                                     \
  do {                                                                                       \
    if (!(condition)) {                                                                      \
      std::fprintf(stderr, "%s:%d: invariant broken: %s\n", __FILE__, __LINE__, #condition); \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)

namespace {

// Larger than any input the fuzzer makes: one read takes it all.
constexpr size_t whole_chunk = size_t(1) << 16;

struct Delivered {
  std::string bytes;
  int64_t capture_ns;
  SourceAddress source;
  // The reader's position when the packet came: the end of its record.
  uint64_t end;

  bool operator==(const Delivered &other) const {
    return bytes == other.bytes && capture_ns == other.capture_ns && source == other.source &&
           end == other.end;
  }
};

struct Reading {
  std::vector<Delivered> packets;
  CaptureStats stats;
  uint64_t position = 0;
  bool failed = false;
  uint64_t error_offset = 0;
  std::string error_reason;
};

class Collector : public PacketSink {
 public:
  Collector(const uint8_t *input, size_t size, Reading &reading)
      : input_(input), size_(size), reading_(reading) {}
  void watch(const CaptureReader *reader) { reader_ = reader; }

  void packet(const uint8_t *data, size_t size, int64_t capture_ns,
              const SourceAddress &source) override {
    // A payload is a run of the input's bytes, never anything from outside.
    CHECK(size <= size_);
    CHECK(size == 0 || memmem(input_, size_, data, size) != nullptr);
    CHECK(source.family != SourceAddress::Family::none);
    reading_.packets.push_back({std::string(reinterpret_cast<const char *>(data), size), capture_ns,
                                source, reader_->position()});
  }

 private:
  const uint8_t *input_;
  size_t size_;
  Reading &reading_;
  const CaptureReader *reader_ = nullptr;
};

void write_all(int fd, const uint8_t *data, size_t size) {
  while (size > 0) {
    ssize_t written = write(fd, data, size);
    CHECK(written > 0);
    data += written;
    size -= size_t(written);
  }
}

int memory_file(const uint8_t *data, size_t size) {
  int fd = memfd_create("capture", MFD_CLOEXEC);
  CHECK(fd >= 0);
  write_all(fd, data, size);
  CHECK(lseek(fd, 0, SEEK_SET) == 0);
  return fd;
}

// The whole input (under 64 KiB, a pipe's default capacity) waits in the
// pipe, its writing end closed.
int pipe_file(const uint8_t *data, size_t size) {
  int ends[2];
  CHECK(pipe2(ends, O_CLOEXEC) == 0);
  write_all(ends[1], data, size);
  close(ends[1]);
  return ends[0];
}

Reading read(const uint8_t *data, size_t size, bool through_pipe, size_t chunk, int port,
             bool keep_going) {
  int fd = through_pipe ? pipe_file(data, size) : memory_file(data, size);
  Reading reading;
  {
    CaptureReader reader(std::make_unique<ByteInput>(fd, "fuzz", chunk), port, keep_going);
    Collector sink(data, size, reading);
    sink.watch(&reader);
    try {
      // A small budget, so that reading resumes between calls often.
      while (reader.read_into(sink, 97)) {
      }
    } catch (const CaptureError &error) {
      reading.failed = true;
      reading.error_offset = error.offset();
      reading.error_reason = error.reason();
      CHECK(!reader.read_into(sink, 97));
    }
    reading.stats = reader.stats();
    reading.position = reader.position();
  }
  close(fd);

  const CaptureStats &stats = reading.stats;
  CHECK(stats.records == stats.udp_packets + stats.skipped + stats.filtered);
  CHECK(stats.udp_packets == reading.packets.size());
  CHECK(stats.errors.size() <= CaptureReader::max_errors);
  CHECK(stats.errors.size() + stats.errors_omitted == stats.damaged);
  CHECK(stats.damaged_bytes <= size);
  CHECK(reading.position <= size);
  if (keep_going && !reading.failed) {
    CHECK(reading.position == size);
  }
  return reading;
}

void check_frame(const uint8_t *data, size_t size, int port) {
  UdpPayload quick;
  UdpPayload general;
  FrameVerdict verdict = udp_payload(linktype_ethernet, data, size, port, quick);
  CHECK(verdict == dissect_frame(linktype_ethernet, data, size, port, general));
  if (verdict == FrameVerdict::udp) {
    CHECK(quick.data == general.data && quick.size == general.size &&
          quick.source == general.source);
  }
}

bool same_stats(const CaptureStats &a, const CaptureStats &b) {
  return a.records == b.records && a.udp_packets == b.udp_packets && a.skipped == b.skipped &&
         a.filtered == b.filtered && a.damaged == b.damaged && a.damaged_bytes == b.damaged_bytes &&
         a.errors == b.errors && a.errors_omitted == b.errors_omitted;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size >= whole_chunk) {
    return 0;
  }
  check_frame(data, size, -1);
  check_frame(data, size, 5005);
  Reading whole = read(data, size, false, whole_chunk, -1, true);
  Reading piped = read(data, size, true, 7, -1, true);
  CHECK(piped.failed == whole.failed && piped.packets == whole.packets &&
        same_stats(piped.stats, whole.stats));

  if (whole.failed) {
    // Only a file that is no capture at all stops a reader that keeps going.
    CHECK(whole.error_offset == 0 && whole.packets.empty() && whole.stats.records == 0);
    return 0;
  }

  Reading strict = read(data, size, false, whole_chunk, -1, false);
  if (whole.stats.damaged == 0) {
    CHECK(!strict.failed && strict.packets == whole.packets);
  } else {
    CHECK(strict.failed);
    CHECK(whole.stats.errors.front() ==
          "offset " + std::to_string(strict.error_offset) + ": " + strict.error_reason);
    size_t before = 0;
    while (before < whole.packets.size() && whole.packets[before].end <= strict.error_offset) {
      ++before;
    }
    CHECK(strict.packets ==
          std::vector<Delivered>(whole.packets.begin(), whole.packets.begin() + long(before)));
  }

  Reading filtered = read(data, size, false, whole_chunk, 5005, true);
  CHECK(filtered.stats.records == whole.stats.records &&
        filtered.stats.skipped == whole.stats.skipped);
  CHECK(filtered.stats.udp_packets + filtered.stats.filtered == whole.stats.udp_packets);
  CHECK(filtered.stats.damaged_bytes == whole.stats.damaged_bytes);
  size_t next = 0;
  for (const Delivered &packet : filtered.packets) {
    while (next < whole.packets.size() && !(whole.packets[next] == packet)) {
      ++next;
    }
    CHECK(next < whole.packets.size());
    ++next;
  }
  return 0;
}

/*
 * Walks a capture record by record and hands the UDP payloads found to a sink. read_into detects
 * the format on its first call, then runs the walk for that format and byte order until the budget
 * is used or the input ends. A walk checks a record's lengths before it uses them and passes
 * intact packets to deliver. Damage either throws or sets resyncing_, and the walk's next turn
 * then searches for something that looks intact. Format, byte order, interfaces and search state
 * are members, so that a later call goes on where the last one stopped.
 */
#include "capture_reader.h"

#include <algorithm>
#include <cstring>

#include "frames.h"
#include "input_pause.h"

namespace {

constexpr uint32_t pcap_magic_us = 0xA1B2C3D4;
constexpr uint32_t pcap_magic_ns = 0xA1B23C4D;
constexpr size_t pcap_file_header = 24;
constexpr size_t pcap_record_header = 16;
// After damage, a pcap record is taken for one only within a year of the
// last record read (if any) and of the record it leads to.
constexpr uint32_t resync_seconds = 366 * 86400;
// Reads the same in both byte orders; the byte-order magic after it tells.
constexpr uint32_t block_section = 0x0A0D0D0A;
constexpr uint32_t byte_order_magic = 0x1A2B3C4D;
constexpr uint32_t block_interface = 1;
constexpr uint32_t block_obsolete_packet = 2;
constexpr uint32_t block_simple_packet = 3;
constexpr uint32_t block_enhanced_packet = 6;
// Where packets of an interface whose description was damaged go: no link
// type has this number, so they count as skipped.
constexpr uint32_t unknown_linktype = UINT32_MAX;

constexpr bool host_big = __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__;

template <bool big>
inline uint16_t get16(const uint8_t *bytes) {
  return big ? uint16_t(bytes[0] << 8 | bytes[1]) : uint16_t(bytes[1] << 8 | bytes[0]);
}

template <bool big>
inline uint32_t get32(const uint8_t *bytes) {
  uint32_t value;
  // Copied, since a field may lie at any alignment in the buffer.
  std::memcpy(&value, bytes, 4);
  return big != host_big ? __builtin_bswap32(value) : value;
}

template <bool big>
inline uint64_t get64(const uint8_t *bytes) {
  return big ? uint64_t(get32<big>(bytes)) << 32 | get32<big>(bytes + 4)
             : uint64_t(get32<big>(bytes + 4)) << 32 | get32<big>(bytes);
}

// For fields whose order is known only at run time: the pcap file header, and block lengths, as a
// section header may differ in order from the walk reading it.
inline uint32_t get32(bool big, const uint8_t *bytes) {
  return big ? get32<true>(bytes) : get32<false>(bytes);
}

inline bool zero8(const uint8_t *bytes) {
  uint64_t value;
  std::memcpy(&value, bytes, 8);
  return value == 0;
}

bool plausible_block_length(uint32_t length) {
  // The smallest block is a type and two copies of the length, 12 bytes. The walk depends on this
  // bound when it reads the trailing copy at length - 4.
  return length >= 12 && length % 4 == 0 && length <= CaptureReader::max_record;
}

// Block types of the pcapng format, to tell a block from packet data
// when looking for one after damage.
bool known_block_type(uint32_t type) {
  return (type >= 1 && type <= 10) || type == 0xBAD || type == 0x40000BAD;
}

// 0: little-endian section, 1: big-endian, -1: no section header.
int section_order(const uint8_t *block) {
  // The magic takes bytes 8 to 11, so the caller must have 12 bytes in the buffer.
  if (get32<false>(block + 8) == byte_order_magic) {
    return 0;
  }
  return get32<true>(block + 8) == byte_order_magic ? 1 : -1;
}

std::string too_short(const char *kind, uint32_t length) {
  return std::string(kind) + " of " + std::to_string(length) + " bytes is too short";
}

std::string implausible(const char *kind, uint32_t length) {
  return std::string(kind) + " length " + std::to_string(length) + " is not plausible";
}

}  // namespace

CaptureError::CaptureError(uint64_t offset, std::string reason)
    : std::runtime_error("offset " + std::to_string(offset) + ": " + reason),
      offset_(offset),
      reason_(std::move(reason)) {}

CaptureReader::CaptureReader(std::unique_ptr<ByteInput> input, int port, bool keep_going)
    : input_(std::move(input)), port_(port), keep_going_(keep_going) {}

bool CaptureReader::read_into(PacketSink &sink, uint64_t budget) {
  if (format_ == Format::ended) {
    return false;
  }
  input_->pause_when_idle_after(input_->position());
  try {
    if (format_ == Format::unknown) {
      read_file_header();
    }
    uint64_t here = input_->position();
    // A budget of 0 counts as 1, so a call still tries one record. Capping at UINT64_MAX - here
    // keeps the sum from wrapping for a huge budget.
    uint64_t stop = here + std::min(std::max<uint64_t>(budget, 1), UINT64_MAX - here);
    for (;;) {
      // After Step::order_changed the loop comes back here and picks the other walk by the new
      // big_.
      Step step = format_ == Format::pcap
                      ? (big_ ? walk_pcap<true>(sink, stop) : walk_pcap<false>(sink, stop))
                      : (big_ ? walk_pcapng<true>(sink, stop) : walk_pcapng<false>(sink, stop));
      if (step == Step::ended) {
        format_ = Format::ended;
        return false;
      }
      if (step == Step::budget) {
        return true;
      }
    }
  } catch (const InputPause &) {
    // A pause is not the end. Records are consumed only once they are whole, so the next call
    // starts again at the one that was interrupted.
    return true;
  }
}

void CaptureReader::read_file_header() {
  size_t have = input_->fill(pcap_file_header);
  const uint8_t *head = input_->data();
  if (have >= 4 && get32<false>(head) == block_section) {
    // Nothing is consumed: walk_pcapng reads the section header as a block like the others and
    // takes the byte order from it.
    format_ = Format::pcapng;
    return;
  }
  // With fewer than 4 bytes both values are 0, which matches neither magic number.
  uint32_t little = have >= 4 ? get32<false>(head) : 0;
  uint32_t big = have >= 4 ? get32<true>(head) : 0;
  bool is_little = little == pcap_magic_us || little == pcap_magic_ns;
  if (!is_little && big != pcap_magic_us && big != pcap_magic_ns) {
    // Set before the throw, so that a later read_into returns false instead of parsing the header
    // again.
    format_ = Format::ended;
    throw CaptureError(0, "not a pcap or pcapng file");
  }
  if (have < pcap_file_header) {
    format_ = Format::ended;
    throw CaptureError(0, "the file ends inside the file header");
  }
  big_ = !is_little;
  bool nanoseconds = (is_little ? little : big) == pcap_magic_ns;
  pcap_ns_per_unit_ = nanoseconds ? 1 : 1000;
  pcap_fraction_limit_ = nanoseconds ? 1000000000 : 1000000;
  uint32_t snaplen = get32(big_, head + 16);
  // The upper bits of the link type field describe frame check sequences.
  pcap_linktype_ = get32(big_, head + 20) & 0xFFFF;
  // A small snap length does not lower the limit: 65535 still allows records of 262144 bytes. A
  // large one raises it, up to max_record.
  pcap_max_length_ = std::min(std::max<uint32_t>(snaplen, 262144), max_record);
  input_->consume(pcap_file_header);
  format_ = Format::pcap;
}

// Inlined into the walks: a call per record is a measurable share of the few
// nanoseconds a record takes.
__attribute__((always_inline)) inline void CaptureReader::deliver(PacketSink &sink,
                                                                  uint32_t linktype,
                                                                  const uint8_t *frame, size_t size,
                                                                  int64_t capture_ns,
                                                                  size_t consumed) {
  ++stats_.records;
  UdpPayload payload;
  FrameVerdict verdict = udp_payload(linktype, frame, size, port_, payload);
  // Consumed first, so that a sink that throws does not see the record again;
  // the bytes stay in the buffer until the next fill.
  input_->consume(consumed);
  if (verdict == FrameVerdict::udp) {
    ++stats_.udp_packets;
    sink.packet(payload.data, payload.size, capture_ns, payload.source);
  } else if (verdict == FrameVerdict::skipped) {
    ++stats_.skipped;
  } else {
    ++stats_.filtered;
  }
}

void CaptureReader::count_damage(uint64_t offset, const std::string &reason) {
  ++stats_.damaged;
  // Past max_errors only the count grows, which bounds the memory a badly damaged file can take.
  if (stats_.errors.size() < max_errors) {
    stats_.errors.push_back("offset " + std::to_string(offset) + ": " + reason);
  } else {
    ++stats_.errors_omitted;
  }
}

void CaptureReader::damage(uint64_t offset, const std::string &reason) {
  if (!keep_going_) {
    format_ = Format::ended;
    throw CaptureError(offset, reason);
  }
  count_damage(offset, reason);
  // The position stays where it is. Callers must go back to the top of their walk, where
  // resyncing_ starts the search from here; resynced later counts the bytes passed over.
  resyncing_ = true;
  resync_fresh_ = true;
  damage_offset_ = offset;
}

void CaptureReader::damage_block(const std::string &reason, uint32_t length) {
  uint64_t offset = input_->position();
  if (!keep_going_) {
    format_ = Format::ended;
    throw CaptureError(offset, reason);
  }
  // Callers have already matched the block's two lengths, so the next block is taken to start
  // right after this one and no search is needed.
  count_damage(offset, reason);
  stats_.damaged_bytes += length;
  input_->consume(length);
}

void CaptureReader::resynced() {
  // The position must already be at the record found, or at the end of the input. Damage at 1000
  // with the next record at 1040 adds 40 bytes.
  stats_.damaged_bytes += input_->position() - damage_offset_;
  resyncing_ = false;
}

template <bool big>
CaptureReader::Step CaptureReader::walk_pcap(PacketSink &sink, uint64_t stop) {
  ByteInput &in = *input_;
  // Tested between records only, so the last record may run past stop.
  while (in.position() < stop) {
    if (resyncing_) {
      if (!resync_pcap<big>(stop)) {
        return Step::ended;
      }
      continue;
    }
    size_t have = in.fill(pcap_record_header);
    if (have < pcap_record_header) {
      // No bytes left is a regular end; 1 to 15 bytes are a header cut short.
      if (have == 0) {
        return Step::ended;
      }
      damage(in.position(), "the file ends inside a record");
      continue;
    }
    const uint8_t *head = in.data();
    uint32_t captured = get32<big>(head + 8);
    // Checked before the larger fill below, so that a damaged length cannot ask for an arbitrary
    // amount of input.
    if (captured > pcap_max_length_) {
      damage(in.position(), implausible("record", captured));
      continue;
    }
    if (zero8(head) && zero8(head + 8)) {
      // A preallocated or sparse file's tail, most likely.
      damage(in.position(), "zero bytes where a record should start");
      continue;
    }
    size_t total = pcap_record_header + captured;
    if (in.fill(total) < total) {
      // The length itself may be what is damaged, so with keep_going the search goes on through
      // the bytes it claimed.
      damage(in.position(), "the file ends inside a record");
      continue;
    }
    // Fetched again, so as not to rely on a pointer from before the larger fill.
    head = in.data();
    pcap_seconds_ = get32<big>(head);
    pcap_seen_ = true;
    // In a microsecond file, 2 seconds and a fraction of 5 give 2000005000. Even the largest
    // 32-bit seconds and fraction fit int64.
    int64_t capture_ns =
        int64_t(pcap_seconds_) * 1000000000 + int64_t(get32<big>(head + 4)) * pcap_ns_per_unit_;
    deliver(sink, pcap_linktype_, head + pcap_record_header, captured, capture_ns, total);
  }
  return Step::budget;
}

// Judges the bytes at the current position by their own header and the one they lead to. The
// caller must have filled pcap_record_header bytes. Nothing is consumed, so the search can move on
// from the same place.
template <bool big>
bool CaptureReader::pcap_record_follows() {
  ByteInput &in = *input_;
  auto plausible = [this](const uint8_t *head, bool timed, uint32_t seconds) {
    uint32_t captured = get32<big>(head + 8);
    uint32_t at = get32<big>(head);
    // The captured length may not exceed the original length stored after it. The smaller time is
    // subtracted from the larger, because an unsigned difference would wrap.
    return captured <= pcap_max_length_ && captured <= get32<big>(head + 12) &&
           get32<big>(head + 4) < pcap_fraction_limit_ && !(zero8(head) && zero8(head + 8)) &&
           (!timed || (at > seconds ? at - seconds : seconds - at) <= resync_seconds);
  };
  if (!plausible(in.data(), pcap_seen_, pcap_seconds_)) {
    return false;
  }
  // Taken for a record when the next header is plausible too, or the input
  // ends after it.
  uint32_t seconds = get32<big>(in.data());
  // A captured length of 100 puts the next header at 116, so 132 bytes are asked for.
  size_t next = pcap_record_header + get32<big>(in.data() + 8);
  size_t have = in.fill(next + pcap_record_header);
  if (have < next) {
    return false;
  }
  return have < next + pcap_record_header || plausible(in.data() + next, true, seconds);
}

template <bool big>
bool CaptureReader::resync_pcap(uint64_t stop) {
  ByteInput &in = *input_;
  if (resync_fresh_) {
    // Records have no alignment, so the search moves in single bytes, starting one past the
    // damage. The minimum is needed because fill may return more than asked for, or 0 at the end.
    in.consume(std::min<size_t>(in.fill(1), 1));
    resync_fresh_ = false;
  }
  while (in.position() < stop) {
    size_t have = in.fill(pcap_record_header);
    if (have < pcap_record_header) {
      // Too few bytes for a header: they are consumed first so that resynced counts them as
      // damaged too.
      in.consume(have);
      resynced();
      return false;
    }
    const uint8_t *head = in.data();
    if (zero8(head) && zero8(head + 8)) {
      // A record header holds a non-zero byte, at most 15 bytes before it starts.
      in.skip_zeros(pcap_record_header - 1);
      continue;
    }
    if (pcap_record_follows<big>()) {
      // The record is left unconsumed; the walk reads it in the ordinary way.
      resynced();
      return true;
    }
    in.consume(1);
  }
  // The budget ran out with resyncing_ still set, so the next call continues the search.
  return true;
}

template <bool big>
CaptureReader::Step CaptureReader::walk_pcapng(PacketSink &sink, uint64_t stop) {
  ByteInput &in = *input_;
  while (in.position() < stop) {
    if (resyncing_) {
      if (!resync_pcapng<big>(stop)) {
        return Step::ended;
      }
      continue;
    }
    // 12 bytes cover the type, the length and, in a section header, the byte-order magic.
    size_t have = in.fill(12);
    if (have < 12) {
      if (have == 0) {
        return Step::ended;
      }
      damage(in.position(), "the file ends inside a block");
      continue;
    }
    const uint8_t *block = in.data();
    uint32_t type = get32<big>(block);
    // A section header's length is in the order of the section it opens, which may not be that of
    // the current one.
    bool block_big = big;
    if (type == block_section) {
      int order = section_order(block);
      if (order < 0) {
        damage(in.position(), "section header of no known byte order");
        continue;
      }
      block_big = order == 1;
    }
    uint32_t length = get32(block_big, block + 4);
    if (!plausible_block_length(length)) {
      damage(in.position(), implausible("block", length));
      continue;
    }
    if (in.fill(length) < length) {
      damage(in.position(), "the file ends inside a block");
      continue;
    }
    block = in.data();
    // Once both lengths agree the block's extent is settled, so faults in its content below go to
    // damage_block and cost this block alone.
    if (get32(block_big, block + length - 4) != length) {
      damage(in.position(), "block length and trailing length differ");
      continue;
    }
    switch (type) {
      case block_enhanced_packet:
      case block_obsolete_packet: {
        // 28 bytes come before the packet data and the trailing length takes 4.
        if (length < 32) {
          damage_block(too_short("packet block", length), length);
          break;
        }
        // The obsolete block has a 16-bit interface number here; the other fields used lie at the
        // same offsets in both types.
        uint32_t interface =
            type == block_enhanced_packet ? get32<big>(block + 8) : get16<big>(block + 8);
        uint32_t captured = get32<big>(block + 20);
        if (interface >= interfaces_.size()) {
          damage_block("packet on an undeclared interface", length);
          break;
        }
        // Cannot wrap, as length is at least 32 here. A block of 96 bytes has room for 64 bytes of
        // data.
        if (captured > length - 32) {
          damage_block("packet data runs past the end of its block", length);
          break;
        }
        const Interface &on = interfaces_[interface];
        // The time stamp is two 32-bit words with the high one first in either byte order, so
        // get64 would be wrong for little-endian sections.
        int64_t capture_ns =
            on.clock.to_ns(uint64_t(get32<big>(block + 12)) << 32 | get32<big>(block + 16));
        deliver(sink, on.linktype, block + 28, captured, capture_ns, length);
        break;
      }
      case block_simple_packet: {
        if (length < 16) {
          damage_block(too_short("packet block", length), length);
          break;
        }
        if (interfaces_.empty()) {
          damage_block("packet on an undeclared interface", length);
          break;
        }
        // No capture time; the data is cut to the block, the packet's
        // length is its original one.
        uint32_t captured = std::min(get32<big>(block + 8), length - 16);
        // A simple packet block names no interface and belongs to the first. A 76-byte block of a
        // 1500-byte packet delivers 60 bytes; for a 58-byte packet it delivers 58, leaving out the
        // padding.
        deliver(sink, interfaces_[0].linktype, block + 12, captured, 0, length);
        break;
      }
      case block_interface:
        read_interface<big>(block, length);
        break;
      case block_section:
        if (length < 28) {
          damage_block(too_short("section header block", length), length);
          break;
        }
        in.consume(length);
        // Interface numbers start again from 0 in each section.
        interfaces_.clear();
        if (block_big != big) {
          big_ = block_big;
          // The byte order is fixed in this instantiation, so read_into has to start the other
          // one.
          return Step::order_changed;
        }
        break;
      default:
        // Other block types are stepped over whole and not counted.
        in.consume(length);
    }
  }
  return Step::budget;
}

template <bool big>
void CaptureReader::read_interface(const uint8_t *block, uint32_t length) {
  if (length < 20) {
    // Kept as a place holder, so that later interfaces keep their numbers.
    interfaces_.push_back({unknown_linktype, CaptureClock()});
    damage_block(too_short("interface block", length), length);
    return;
  }
  uint32_t linktype = get16<big>(block + 8);
  uint8_t resolution = 6;
  int64_t offset_seconds = 0;
  size_t at = 16;
  size_t end = length - 4;
  // at never passes end, so the unsigned difference cannot wrap.
  while (end - at >= 4) {
    uint16_t code = get16<big>(block + at);
    size_t size = get16<big>(block + at + 2);
    at += 4;
    // A damaged option list only ends the parsing: the interface is still declared, with the
    // options read so far.
    if (code == 0 || size > end - at) {
      break;
    }
    if (code == 9 && size >= 1) {
      resolution = block[at];
    } else if (code == 14 && size >= 8) {
      offset_seconds = int64_t(get64<big>(block + at));
    }
    // Option values are padded to 4 bytes, so a size of 1 advances by 4. The minimum keeps at from
    // passing end when the padding is cut off.
    at += std::min((size + 3) & ~size_t(3), end - at);
  }
  // A packet's interface number is an index into this vector, so each interface block must add
  // exactly one entry.
  interfaces_.push_back({linktype, CaptureClock(resolution, offset_seconds)});
  input_->consume(length);
}

template <bool big>
bool CaptureReader::pcapng_block_follows() {
  ByteInput &in = *input_;
  const uint8_t *block = in.data();
  uint32_t type = get32<big>(block);
  bool block_big = big;
  if (type == block_section) {
    int order = section_order(block);
    if (order < 0) {
      return false;
    }
    block_big = order == 1;
  } else if (!known_block_type(type)) {
    // Stricter than the walk, which steps over unknown types: during a search, packet data would
    // too easily pass for one.
    return false;
  }
  uint32_t length = get32(block_big, block + 4);
  // The cheap test comes first, so that only a plausible length leads to a large fill.
  if (!plausible_block_length(length) || in.fill(length) < length) {
    return false;
  }
  return get32(block_big, in.data() + length - 4) == length;
}

template <bool big>
bool CaptureReader::resync_pcapng(uint64_t stop) {
  ByteInput &in = *input_;
  if (resync_fresh_) {
    // Blocks are 4-byte aligned: the next one cannot start before offset + 4.
    in.consume(std::min<size_t>(in.fill(4), 4));
    resync_fresh_ = false;
  }
  while (in.position() < stop) {
    size_t have = in.fill(12);
    if (have < 12) {
      in.consume(have);
      resynced();
      return false;
    }
    if (zero8(in.data())) {
      // A block's type or length is non-zero, within its first 8 bytes.
      in.skip_zeros(7);
      // Skipping zeros can stop at any byte, so the 4-byte grid counted from the damage is
      // restored: with damage at 1000 and a stop at 1010, 2 more bytes lead to 1012.
      size_t misaligned = size_t((in.position() - damage_offset_) % 4);
      if (misaligned != 0) {
        in.consume(std::min(4 - misaligned, in.fill(4 - misaligned)));
      }
      continue;
    }
    if (pcapng_block_follows<big>()) {
      resynced();
      return true;
    }
    in.consume(4);
  }
  return true;
}

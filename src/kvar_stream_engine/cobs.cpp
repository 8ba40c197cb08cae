#include "cobs.h"

#include <cstring>

#include "input_pause.h"

size_t cobs_encode(const uint8_t *data, size_t size, uint8_t *out) {
  // out[code_at] waits for the length of the run it starts.
  size_t code_at = 0;
  size_t written = 1;
  uint8_t code = 1;
  for (size_t at = 0; at < size; ++at) {
    if (data[at] == 0) {
      out[code_at] = code;
      code_at = written++;
      code = 1;
      continue;
    }
    out[written++] = data[at];
    // A full run of 254 bytes ends its group; a new group starts only if
    // more bytes follow.
    if (++code == 0xFF && at + 1 < size) {
      out[code_at] = code;
      code_at = written++;
      code = 1;
    }
  }
  out[code_at] = code;
  out[written++] = 0;
  return written;
}

void CobsDeframer::feed(const uint8_t *data, size_t size, PacketSink &sink, int64_t capture_ns) {
  stats_.bytes += size;
  const uint8_t *end = data + size;
  while (data < end) {
    const uint8_t *delimiter =
        static_cast<const uint8_t *>(std::memchr(data, 0, size_t(end - data)));
    if (delimiter == nullptr) {
      pending_.insert(pending_.end(), data, end);
      if (pending_.size() > max_frame) {
        ++stats_.corrupt;
        pending_.clear();
        pending_.shrink_to_fit();
      }
      return;
    }
    if (pending_.empty()) {
      frame(data, size_t(delimiter - data), sink, capture_ns);
    } else {
      pending_.insert(pending_.end(), data, delimiter);
      frame(pending_.data(), pending_.size(), sink, capture_ns);
      pending_.clear();
    }
    data = delimiter + 1;
  }
}

void CobsDeframer::frame(const uint8_t *data, size_t size, PacketSink &sink, int64_t capture_ns) {
  if (size == 0) {
    ++stats_.empty;
    return;
  }
  // The decoded packet is shorter than its frame.
  if (decoded_.size() < size) {
    decoded_.resize(size);
  }
  uint8_t *out = decoded_.data();
  size_t written = 0;
  size_t at = 0;
  while (at < size) {
    size_t code = data[at];
    // A run of code - 1 bytes follows; a code past the frame's end means
    // damage (a zero byte cannot occur: it is the delimiter).
    if (at + code > size) {
      ++stats_.corrupt;
      return;
    }
    std::memcpy(out + written, data + at + 1, code - 1);
    written += code - 1;
    at += code;
    if (code != 0xFF && at < size) {
      out[written++] = 0;
    }
  }
  ++stats_.frames;
  sink.packet(out, written, capture_ns, SourceAddress());
}

bool CobsFileReader::read_into(PacketSink &sink, uint64_t budget) {
  uint64_t read = 0;
  input_->pause_when_idle_after(input_->position());
  try {
    while (read < budget || read == 0) {
      size_t have = input_->fill(1);
      if (have == 0) {
        return false;
      }
      const uint8_t *data = input_->data();
      // Consumed first: the deframer copies what it keeps.
      input_->consume(have);
      deframer_.feed(data, have, sink);
      read += have;
    }
  } catch (const InputPause &) {
  }
  return true;
}

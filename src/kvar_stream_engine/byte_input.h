// A file, a pipe or standard input read front to back through one reused
// buffer, for the readers of capture files and COBS byte streams.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "file_error.h"

// Reads with read(2), so that pipes and FIFOs stream as they are written. The
// buffer grows only as bytes arrive, never for a length some header claims.
class ByteInput {
 public:
  static constexpr size_t default_chunk = size_t(1) << 20;

  // path "-" is standard input (not closed afterwards). chunk: the most bytes
  // one read asks for. Throws FileError for a missing file or a directory.
  explicit ByteInput(const std::string &path, size_t chunk = default_chunk);
  // Reads an open descriptor, which stays the caller's; name is for errors.
  ByteInput(int fd, std::string name, size_t chunk = default_chunk);
  ~ByteInput();
  ByteInput(const ByteInput &) = delete;
  ByteInput &operator=(const ByteInput &) = delete;
  // Closes the file now; the input then ends.
  void close();
  // Once the input has got past position, a read of a pipe that would wait
  // throws InputPause instead (regular files never wait).
  void pause_when_idle_after(uint64_t position) { pause_mark_ = position; }

  // Makes count bytes available at data() unless the input ends first;
  // returns the bytes available.
  size_t fill(size_t count) { return available() >= count ? available() : fill_slowly(count); }
  const uint8_t *data() const { return buffer_.get() + begin_; }
  size_t available() const { return end_ - begin_; }
  // count must not exceed available().
  void consume(size_t count) { begin_ += count; }
  // Offset of data() in the input: the bytes consumed so far.
  uint64_t position() const { return base_ + begin_; }
  // The size of a regular file when it was opened; none for a pipe.
  std::optional<uint64_t> size() const { return size_; }
  const std::string &name() const { return name_; }

  // Passes over zero bytes up to the first non-zero one, or the end of the
  // input, but leaves the last `keep` zeros before that byte unconsumed;
  // holes of sparse files are passed with lseek(SEEK_DATA) instead of read
  // where the system has it, and read like any zeros elsewhere.
  void skip_zeros(size_t keep);

 private:
  void open_descriptor();
  size_t fill_slowly(size_t count);
  // One read(2) after end_; false at the end of the input.
  bool read_more();

  std::string name_;
  int fd_ = -1;
  bool owned_ = false;
  bool ended_ = false;
  bool seekable_ = false;
  bool regular_ = false;
  uint64_t pause_mark_ = UINT64_MAX;
  size_t chunk_;
  std::optional<uint64_t> size_;
  std::unique_ptr<uint8_t[]> buffer_;
  size_t capacity_ = 0;
  size_t begin_ = 0;
  size_t end_ = 0;
  // Offset in the input of buffer_[0].
  uint64_t base_ = 0;
};

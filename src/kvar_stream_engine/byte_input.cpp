#include "byte_input.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "input_pause.h"

ByteInput::ByteInput(const std::string &path, size_t chunk)
    : name_(path), chunk_(std::max<size_t>(chunk, 1)) {
  if (path == "-") {
    fd_ = STDIN_FILENO;
  } else {
    // Not retried on EINTR: opening a FIFO waits for a writer, and Ctrl-C
    // must end that wait.
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) {
      throw FileError(path, errno, std::strerror(errno));
    }
    owned_ = true;
  }
  open_descriptor();
}

ByteInput::ByteInput(int fd, std::string name, size_t chunk)
    : name_(std::move(name)), fd_(fd), chunk_(std::max<size_t>(chunk, 1)) {
  open_descriptor();
}

namespace {

// How long a read of a pipe waits before Python gets to look at its signals.
constexpr int signal_check_ms = 200;

struct FileKind {
  mode_t mode;
  uint64_t size;
};

// fstat became a symbol of glibc 2.33; statx reaches back to 2.28, the
// oldest glibc the wheel is built for.
int file_kind(int fd, FileKind &kind) {
#ifdef __linux__
  struct statx info;
  if (::statx(fd, "", AT_EMPTY_PATH, STATX_TYPE | STATX_SIZE, &info) != 0) {
    return errno;
  }
  kind = {info.stx_mode, info.stx_size};
#else
  struct stat info;
  if (::fstat(fd, &info) != 0) {
    return errno;
  }
  kind = {info.st_mode, uint64_t(info.st_size)};
#endif
  return 0;
}

}  // namespace

void ByteInput::open_descriptor() {
  FileKind info{0, 0};
  int error = file_kind(fd_, info);
  if (error == 0 && S_ISDIR(info.mode)) {
    error = EISDIR;
  }
  if (error != 0) {
    // The destructor does not run for a constructor that throws.
    if (owned_) {
      ::close(fd_);
    }
    throw FileError(name_, error, std::strerror(error));
  }
  if (S_ISREG(info.mode)) {
    // Standard input may be a file that a shell has already read into.
    off_t start = ::lseek(fd_, 0, SEEK_CUR);
    base_ = start > 0 ? uint64_t(start) : 0;
    size_ = info.size;
    regular_ = true;
    seekable_ = start >= 0;
  }
}

ByteInput::~ByteInput() { close(); }

void ByteInput::close() {
  if (owned_ && fd_ >= 0) {
    ::close(fd_);
  }
  fd_ = -1;
  ended_ = true;
  seekable_ = false;
}

size_t ByteInput::fill_slowly(size_t count) {
  while (available() < count && read_more()) {
  }
  return available();
}

bool ByteInput::read_more() {
  if (ended_) {
    return false;
  }
  if (end_ == capacity_) {
    size_t held = available();
    if (begin_ > 0 && begin_ >= held) {
      // Moving no more than was consumed since the last move keeps the
      // copying linear in the input.
      std::memmove(buffer_.get(), data(), held);
    } else {
      size_t grown = std::max(capacity_ * 2, chunk_);
      std::unique_ptr<uint8_t[]> larger(new uint8_t[grown]);
      if (held) {
        std::memcpy(larger.get(), data(), held);
      }
      buffer_ = std::move(larger);
      capacity_ = grown;
    }
    base_ += begin_;
    begin_ = 0;
    end_ = held;
  }
  size_t wanted = std::min(chunk_, capacity_ - end_);
  if (!regular_) {
    // Once the call has made progress, a pipe with nothing waiting ends it.
    // Before that the wait is bounded too: a signal that came just before a
    // blocking read would not end the read, and Python runs its handlers
    // (Ctrl-C) only when the call has returned.
    struct pollfd waiting = {fd_, POLLIN, 0};
    const int ready = ::poll(&waiting, 1, position() > pause_mark_ ? 0 : signal_check_ms);
    if (ready == 0 || (ready < 0 && errno == EINTR)) {
      throw InputPause();
    }
  }
  for (;;) {
    ssize_t count = ::read(fd_, buffer_.get() + end_, wanted);
    if (count > 0) {
      end_ += size_t(count);
      return true;
    }
    if (count == 0) {
      ended_ = true;
      return false;
    }
    if (errno == EINTR) {
      // Back to the caller, so that Python can run its signal handlers.
      throw InputPause();
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // A descriptor someone made non-blocking: wait as a blocking read would.
      struct pollfd waiting = {fd_, POLLIN, 0};
      if (::poll(&waiting, 1, -1) < 0 && errno == EINTR) {
        throw InputPause();
      }
      continue;
    }
    throw FileError(name_, errno, std::string("cannot read: ") + std::strerror(errno));
  }
}

namespace {

size_t first_nonzero(const uint8_t *bytes, size_t size) {
  size_t at = 0;
  for (; at + 8 <= size; at += 8) {
    uint64_t word;
    std::memcpy(&word, bytes + at, 8);
    if (word != 0) {
      break;
    }
  }
  while (at < size && bytes[at] == 0) {
    ++at;
  }
  return at;
}

}  // namespace

void ByteInput::skip_zeros(size_t keep) {
  for (;;) {
    size_t held = available();
    size_t found = first_nonzero(data(), held);
    if (found < held) {
      consume(found > keep ? found - keep : 0);
      return;
    }
    consume(held > keep ? held - keep : 0);
#ifdef SEEK_DATA
    if (seekable_ && !ended_) {
      off_t here = off_t(base_ + end_);
      off_t next = ::lseek(fd_, here, SEEK_DATA);
      if (next > here) {
        // A hole: the zeros kept before it are passed over with it.
        base_ = uint64_t(next);
        begin_ = end_ = 0;
      } else if (next < 0 && errno == ENXIO) {
        // Nothing but a hole up to the end of the file.
        off_t end = ::lseek(fd_, 0, SEEK_END);
        base_ = end > here ? uint64_t(end) : uint64_t(here);
        begin_ = end_ = 0;
        ended_ = true;
        return;
      } else if (next < 0) {
        seekable_ = false;
      }
    }
#endif
    if (!read_more()) {
      consume(available());
      return;
    }
  }
}

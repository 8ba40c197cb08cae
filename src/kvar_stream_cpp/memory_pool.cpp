#include "memory_pool.h"

#include <unistd.h>

#include <arrow/memory_pool.h>

// mremap and MADV_POPULATE_WRITE are Linux's own.
#if defined(__linux__) && !defined(KVAR_STREAM_PORTABLE_POOL)
#define KVAR_STREAM_MAPPED_POOL 1
#include <sys/mman.h>

#include <atomic>
#endif

size_t page_size() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

#ifdef KVAR_STREAM_MAPPED_POOL

namespace {

class MappedMemoryPool final : public arrow::MemoryPool {
 public:
  arrow::Status Allocate(int64_t size, int64_t alignment, uint8_t **out) override {
    if (alignment > static_cast<int64_t>(page_size())) {
      return arrow::Status::Invalid("alignment beyond a page: ", alignment);
    }
    if (size == 0) {
      *out = zero_size_area();
      return arrow::Status::OK();
    }
    void *pages =
        mmap(nullptr, pages_for(size), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (pages == MAP_FAILED) {
      return arrow::Status::OutOfMemory("mapping ", size, " bytes failed");
    }
    *out = static_cast<uint8_t *>(pages);
    count(pages_for(size));
    allocations.fetch_add(1, std::memory_order_relaxed);
    return arrow::Status::OK();
  }

  arrow::Status Reallocate(int64_t old_size, int64_t new_size, int64_t alignment,
                           uint8_t **ptr) override {
    if (old_size == 0) {
      return Allocate(new_size, alignment, ptr);
    }
    if (new_size == 0) {
      Free(*ptr, old_size, alignment);
      *ptr = zero_size_area();
      return arrow::Status::OK();
    }
    // The kernel moves the page table entries: no byte is copied.
    void *pages = mremap(*ptr, pages_for(old_size), pages_for(new_size), MREMAP_MAYMOVE);
    if (pages == MAP_FAILED) {
      return arrow::Status::OutOfMemory("remapping to ", new_size, " bytes failed");
    }
    *ptr = static_cast<uint8_t *>(pages);
    count(pages_for(new_size) - pages_for(old_size));
    return arrow::Status::OK();
  }

  void Free(uint8_t *buffer, int64_t size, int64_t) override {
    if (size != 0) {
      munmap(buffer, pages_for(size));
      count(-pages_for(size));
    }
  }

  int64_t bytes_allocated() const override { return in_use.load(std::memory_order_relaxed); }
  int64_t max_memory() const override { return peak.load(std::memory_order_relaxed); }
  int64_t total_bytes_allocated() const override { return total.load(std::memory_order_relaxed); }
  int64_t num_allocations() const override { return allocations.load(std::memory_order_relaxed); }
  std::string backend_name() const override { return "mmap"; }

 private:
  static uint8_t *zero_size_area() {
    alignas(64) static uint8_t area[1];
    return area;
  }
  static int64_t pages_for(int64_t size) {
    const auto page = static_cast<int64_t>(page_size());
    return (size + page - 1) / page * page;
  }
  // Buffers may be freed on any thread that drops the last reference.
  void count(int64_t change) {
    const int64_t now = in_use.fetch_add(change, std::memory_order_relaxed) + change;
    if (change > 0) {
      total.fetch_add(change, std::memory_order_relaxed);
      int64_t seen = peak.load(std::memory_order_relaxed);
      while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
      }
    }
  }

  std::atomic<int64_t> in_use{0}, peak{0}, total{0}, allocations{0};
};

}  // namespace

arrow::MemoryPool *mapped_memory_pool() {
  // Never destroyed: tables handed out may free their buffers at any time,
  // interpreter exit included.
  static MappedMemoryPool *const pool = new MappedMemoryPool();
  return pool;
}

bool populate_pages(uint8_t *begin, size_t length) {
#ifdef MADV_POPULATE_WRITE
  return madvise(begin, length, MADV_POPULATE_WRITE) == 0;
#else
  (void)begin;
  (void)length;
  return false;
#endif
}

#else

arrow::MemoryPool *mapped_memory_pool() { return arrow::system_memory_pool(); }

bool populate_pages(uint8_t *, size_t) { return false; }

#endif

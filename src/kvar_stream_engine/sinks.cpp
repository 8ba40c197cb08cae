/*
 * Packets share one byte buffer under a mutex; an entry's offset is the buffer's size before its
 * bytes are appended.
 */
#include "sinks.h"

#include <utility>

void PacketList::packet(const uint8_t *data, size_t size, int64_t capture_ns,
                        const SourceAddress &source) {
  std::lock_guard<std::mutex> lock(mutex_);
  kept_.entries.push_back({kept_.bytes.size(), size, capture_ns, source});
  kept_.bytes.insert(kept_.bytes.end(), data, data + size);
}

size_t PacketList::size() {
  std::lock_guard<std::mutex> lock(mutex_);
  return kept_.entries.size();
}

PacketList::Packets PacketList::take() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Leaves an empty list behind, so the next offsets start from 0 again.
  return std::exchange(kept_, Packets());
}

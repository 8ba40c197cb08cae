#include "sinks.h"

void PacketList::packet(const uint8_t *data, size_t size, int64_t capture_ns,
                        const SourceAddress &source) {
  entries_.push_back({bytes_.size(), size, capture_ns, source});
  bytes_.insert(bytes_.end(), data, data + size);
}

void PacketList::clear() {
  bytes_.clear();
  entries_.clear();
}

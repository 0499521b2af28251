/*
 * Keeps a queue of bytes in one circular block: append adds at the tail, copyOut and view read
 * without removing, and consume drops from the front. The held bytes start at head_ and may wrap,
 * so a copy takes at most two pieces.
 */
#include "ring_buffer.hpp"

#include <algorithm>
#include <cstring>

namespace zavo::netstack::tcp {

namespace {
constexpr std::size_t kMinCapacity = 4096;
}

void RingBuffer::grow(std::size_t needed) {
    // Doubling from 4096 keeps the capacity a power of two, which the index masks rely on; 5000
    // needed bytes give 8192.
    std::size_t capacity = std::max(capacity_, kMinCapacity);
    while (capacity < needed) capacity *= 2;
    if (capacity == capacity_) return;
    auto storage = std::make_unique_for_overwrite<uint8_t[]>(capacity);
    // Must run while head_ and capacity_ still describe the old block; it unwraps the bytes to the
    // front.
    copyOut(0, std::span<uint8_t>(storage.get(), size_));
    storage_ = std::move(storage);
    capacity_ = capacity;
    head_ = 0;
}

void RingBuffer::append(std::span<const uint8_t> data) {
    if (data.empty()) return;
    if (size_ + data.size() > capacity_) grow(size_ + data.size());
    const std::size_t tail = (head_ + size_) & (capacity_ - 1);
    // With capacity 4096 and tail 4000, 200 bytes split into 96 here and 104 at the start.
    const std::size_t first = std::min(data.size(), capacity_ - tail);
    std::memcpy(storage_.get() + tail, data.data(), first);
    if (first < data.size()) std::memcpy(storage_.get(), data.data() + first, data.size() - first);
    size_ += data.size();
}

std::size_t RingBuffer::copyOut(std::size_t offset, std::span<uint8_t> out) const {
    if (offset >= size_ || out.empty()) return 0;
    const std::size_t count = std::min(out.size(), size_ - offset);
    const std::size_t start = (head_ + offset) & (capacity_ - 1);
    const std::size_t first = std::min(count, capacity_ - start);
    std::memcpy(out.data(), storage_.get() + start, first);
    if (first < count) std::memcpy(out.data() + first, storage_.get(), count - first);
    return count;
}

std::span<const uint8_t> RingBuffer::view(std::size_t offset, std::size_t length,
                                          std::vector<uint8_t>& scratch) const {
    if (length == 0 || offset >= size_) return {};
    length = std::min(length, size_ - offset);
    const std::size_t start = (head_ + offset) & (capacity_ - 1);
    // The borrowed span dangles once append reallocates or clear runs.
    if (start + length <= capacity_) return {storage_.get() + start, length};
    scratch.resize(length);
    copyOut(offset, scratch);
    return scratch;
}

void RingBuffer::consume(std::size_t count) {
    count = std::min(count, size_);
    size_ -= count;
    // Rewinding when empty lets the next bytes lie unwrapped, sparing view a copy.
    head_ = size_ == 0 ? 0 : (head_ + count) & (capacity_ - 1);
}

void RingBuffer::clear() {
    storage_.reset();
    capacity_ = 0;
    head_ = 0;
    size_ = 0;
}

}  // namespace zavo::netstack::tcp

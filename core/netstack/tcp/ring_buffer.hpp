// A byte ring that grows on demand. Draining keeps the storage (a busy
// connection drains and refills constantly); the owner calls trim() once the
// ring has stayed empty for a while, so an idle connection holds no buffer.
// Offsets are relative to the oldest byte still held.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace zavo::netstack::tcp {

class RingBuffer {
public:
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }
    std::size_t capacity() const { return capacity_; }

    void append(std::span<const uint8_t> data);
    // Copies up to out.size() bytes starting at `offset`; returns the count.
    std::size_t copyOut(std::size_t offset, std::span<uint8_t> out) const;
    // `length` bytes at `offset` as one span: borrowed when they do not wrap,
    // otherwise copied into `scratch`.
    std::span<const uint8_t> view(std::size_t offset, std::size_t length, std::vector<uint8_t>& scratch) const;
    void consume(std::size_t count);
    // Frees the storage when empty.
    void trim() {
        if (size_ == 0) clear();
    }
    void clear();

private:
    void grow(std::size_t needed);

    std::unique_ptr<uint8_t[]> storage_;
    std::size_t capacity_ = 0;  // a power of two, or 0
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

}  // namespace zavo::netstack::tcp

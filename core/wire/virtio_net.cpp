/*
 * Converts the virtio-net header between bytes and a struct, with 16-bit fields in little-endian
 * order whatever the host uses. Only the buffer size is tested; field values pass through
 * unchecked.
 */
#include "zavo/wire/virtio_net.hpp"

namespace zavo::wire {

namespace {

// Bytes 0x34, 0x12 give 0x1234.
uint16_t loadLE16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }

void storeLE16(uint8_t* p, uint16_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

}  // namespace

std::optional<VirtioNetRepr> VirtioNetRepr::parse(Bytes bytes) {
    // Reads below reach index 9, so kVirtioNetHeaderSize must be at least 10.
    if (bytes.size() < kVirtioNetHeaderSize) return std::nullopt;
    VirtioNetRepr r;
    r.flags = bytes[0];
    r.gsoType = bytes[1];
    r.headerLength = loadLE16(&bytes[2]);
    r.gsoSize = loadLE16(&bytes[4]);
    r.checksumStart = loadLE16(&bytes[6]);
    r.checksumOffset = loadLE16(&bytes[8]);
    return r;
}

bool VirtioNetRepr::emit(MutableBytes out) const {
    if (out.size() < kVirtioNetHeaderSize) return false;
    out[0] = flags;
    out[1] = gsoType;
    storeLE16(&out[2], headerLength);
    storeLE16(&out[4], gsoSize);
    storeLE16(&out[6], checksumStart);
    storeLE16(&out[8], checksumOffset);
    return true;
}

}  // namespace zavo::wire

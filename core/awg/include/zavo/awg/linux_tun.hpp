// The Linux TUN device as a packet interface. The device is opened without
// IFF_NO_PI, so every packet carries a 4-byte header (flags, protocol) in
// front: read() callers pass buffers with at least 4 bytes of room before
// `offset`; write() puts the header in a separate part of the write.
//
// With IFF_VNET_HDR (zavo/tun_flags.h) a virtio header follows those 4 bytes
// and the offloads are switched on: the kernel then hands over large TCP/UDP
// segments, which read() cuts into MTU-sized packets (tun_offload.hpp), and
// write() joins in-order TCP segments of a flow into large ones, so the
// kernel's per-packet cost is paid once per up to 64 KiB in both directions.
#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <sys/types.h>
#include <sys/uio.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "zavo/awg/packet_interface.hpp"
#include "zavo/awg/tun_offload.hpp"

namespace zavo::awg {

inline constexpr std::size_t kTunHeaderSize = 4;
// The MTU reported when the interface's cannot be read or is below it.
inline constexpr std::size_t kMinimumMTU = 1280;

class LinuxTun final : public PacketInterface {
public:
    // Creates (or attaches to) the TUN interface with that name.
    static std::unique_ptr<LinuxTun> create(asio::io_context& loop, const std::string& name, std::string& error);
    // Takes a duplicate of an open TUN descriptor; the caller keeps its own,
    // with its flags (O_NONBLOCK included) as they were. Only a TUN with
    // packet information is taken (zavo/tun_flags.h).
    static std::unique_ptr<LinuxTun> adopt(asio::io_context& loop, int fd, std::string& error);
    ~LinuxTun() override { close(); }

    int read(std::span<MutableByteView> buffers, std::span<std::size_t> sizes, std::size_t offset) override;
    int write(std::span<const MutableByteView> packets, std::size_t offset) override;
    // The interface's MTU; kMinimumMTU when unreadable or smaller.
    std::size_t mtu() const override;
    std::size_t batchSize() const override { return 128; }
    void start(std::function<void()> readable, std::function<void()> up) override;
    void close() override;

    const std::string& name() const { return name_; }
    int descriptor() const { return fd_; }
    // The frames carry a virtio header; the offloads the kernel accepted (TUN_F_*).
    bool hasVirtioHeader() const { return vnet_; }
    unsigned offloads() const { return offloads_; }
    // Frames read with a header or packet the offload path refused.
    uint64_t droppedFrames() const { return reader_.dropped(); }
    // Large TCP segments from the kernel are read whole instead of cut to the
    // MTU (for a user-space stack that terminates TCP; buffers of 64 KiB).
    void keepLargeTCPSegments(bool on) { reader_.keepTCPWhole(on); }
    // read(), also telling per packet whether it is such a whole segment with
    // its TCP checksum computed here (OffloadReader::lastWasWhole).
    int read(std::span<MutableByteView> buffers, std::span<std::size_t> sizes, std::size_t offset,
             std::span<bool> checksumComputed);

private:
    LinuxTun(asio::io_context& loop, int fd, std::string name, bool vnet);
    void arm();
    void onReadable();
    ssize_t readOne(uint8_t* data, std::size_t size);
    ssize_t writeFrame(iovec* parts, int count);
    int readFrames(std::span<MutableByteView> buffers, std::span<std::size_t> sizes, std::size_t offset,
                   std::span<bool> checksumComputed);
    int writeFrames(std::span<const MutableByteView> packets, std::size_t offset);

    asio::io_context& loop_;
    int fd_;
    std::string name_;
    std::unique_ptr<asio::posix::stream_descriptor> watcher_;
    std::function<void()> readable_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    bool noWait_ = true;  // RWF_NOWAIT works on this kernel's TUN
    bool vnet_ = false;
    unsigned offloads_ = 0;
    OffloadReader reader_;
    OffloadWriter writer_;
    std::vector<uint8_t> frame_;  // one read frame, up to 64 KiB of segment
    std::vector<ByteView> writeViews_;
};

}  // namespace zavo::awg

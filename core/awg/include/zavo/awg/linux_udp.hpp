// UDP transport on Linux sockets: one IPv4 and one IPv6 socket on the same
// port, recvmmsg/sendmmsg batches of up to 128 datagrams, readiness through
// the owner's asio loop. Runs of equal-sized datagrams to one peer leave as
// one segmented send (UDP_SEGMENT) while the kernel accepts it, which costs
// one trip down the stack instead of one per datagram. On receive the
// sockets ask for joined datagrams (UDP_GRO) where the kernel offers it.
#pragma once

#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>

#include <memory>

#include "zavo/awg/udp_transport.hpp"

namespace zavo::awg {

class LinuxUDPTransport final : public UDPTransport {
public:
    static constexpr std::size_t kBatchSize = 128;
    // Datagrams and bytes per segmented send; the kernel's limits are 64 (older
    // kernels) and an IP packet's 64 KiB.
    static constexpr std::size_t kMaxSegments = 64;
    static constexpr std::size_t kMaxSegmentedBytes = 65000;

    explicit LinuxUDPTransport(asio::io_context& loop) : loop_(loop) {}
    ~LinuxUDPTransport() override { close(); }

    std::optional<Opened> open(uint16_t port, std::function<void(std::size_t)> readable) override;
    bool send(std::span<const ByteView> datagrams, const net::Endpoint& to) override {
        return sendBatch(datagrams, to, false);
    }
    bool sendSegmentable(std::span<const ByteView> datagrams, const net::Endpoint& to) override {
        return sendBatch(datagrams, to, gso_);
    }
    void close() override;
    std::size_t batchSize() const override { return kBatchSize; }
    std::size_t receiveBufferSize() const override { return 65536; }
    bool setMark(uint32_t mark) override;
    int ipv4Descriptor() const override { return fd4_; }
    int ipv6Descriptor() const override { return fd6_; }

private:
    int receive(int fd, std::span<ReceivedDatagram> batch);
    bool sendBatch(std::span<const ByteView> datagrams, const net::Endpoint& to, bool segment);
    void watch(std::size_t index, int fd);
    void arm(std::size_t index);

    asio::io_context& loop_;
    int fd4_ = -1;
    int fd6_ = -1;
    uint32_t mark_ = 0;
    bool gso_ = true;  // cleared the first time the kernel refuses a segmented send
    std::function<void(std::size_t)> readable_;
    std::vector<std::unique_ptr<asio::posix::stream_descriptor>> watchers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace zavo::awg

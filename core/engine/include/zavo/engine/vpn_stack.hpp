// The VPN-side stack: a user-space TCP/IP stack that owns the tunnel's
// addresses and is the tunnel device's packet interface in router mode.
//
//   flows --dial--> Stack --outbound queue--> read() --> device (encrypt)
//   device (decrypt) --> write() --inject--> Stack --> flows
//
// Owned by the tunnel device (as its packet interface); the engine keeps a
// plain pointer for dialling. Everything runs on the engine's loop.
#pragma once

#include <asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

#include "zavo/awg/packet_interface.hpp"
#include "zavo/common/ip_address.hpp"
#include "zavo/engine/connection.hpp"
#include "zavo/netstack/asio/adapters.hpp"
#include "zavo/netstack/stack.hpp"

namespace zavo::engine {

inline constexpr const char* kErrorVPNNIC = "cannot create VPN NIC";
inline constexpr const char* kErrorVPNAddress = "cannot assign VPN address";
inline constexpr const char* kErrorVPNBufferTooSmall = "VPN packet buffer too small";
inline constexpr const char* kErrorUnsupportedTransport = "unsupported transport";

class VPNStack final : public awg::PacketInterface {
public:
    struct Created {
        std::unique_ptr<VPNStack> stack;
        std::string error;
    };
    static Created create(asio::io_context& loop, const std::vector<net::IPAddress>& addresses,
                          std::size_t mtu);
    ~VPNStack() override;

    int read(std::span<awg::MutableByteView> buffers, std::span<std::size_t> sizes, std::size_t offset) override;
    int write(std::span<const awg::MutableByteView> packets, std::size_t offset) override;
    std::size_t mtu() const override { return mtu_; }
    std::size_t batchSize() const override { return 64; }
    void start(std::function<void()> readable, std::function<void()> up) override;
    void close() override;
    bool closed() const { return closed_; }

    // Dials through the tunnel from the stack's own addresses; "tcp" and
    // "udp" only.
    asio::awaitable<DialOutcome> dialContext(std::string_view network, asio::ip::address address, uint16_t port,
                                             SteadyTime deadline);

    netstack::Stack& stack() { return *stack_; }
    uint64_t droppedTooLarge() const { return droppedTooLarge_; }

private:
    VPNStack(asio::io_context& loop, std::size_t mtu);
    void scheduleReadable();

    asio::io_context& loop_;
    std::size_t mtu_;
    bool closed_ = false;
    bool readablePosted_ = false;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
    std::unique_ptr<netstack::LinkEndpoint> link_;
    std::unique_ptr<netstack::Stack> stack_;
    std::unique_ptr<netstack::StackDriver> driver_;
    std::function<void()> readable_;
    uint64_t droppedTooLarge_ = 0;
};

// Conversions between the device's address type and the stack's.
netstack::Address toStackAddress(const net::IPAddress& address);
net::IPAddress fromStackAddress(const netstack::Address& address);
netstack::Address toStackAddress(const asio::ip::address& address);

}  // namespace zavo::engine

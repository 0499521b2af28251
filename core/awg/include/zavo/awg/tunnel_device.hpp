// The tunnel device with its I/O: the protocol engine (Device) driven by a
// packet interface, a UDP transport and timers on one asio loop.
//
//   packet interface --read--> Device::handlePacket --> Outbox --send--> UDP
//   UDP --receive--> Device::handleDatagram --> Outbox --write--> packet interface
//   timer at Device::nextDeadline() --> Device::advance --> Outbox --> ...
//
// Every method must be called on the loop's thread; the callbacks of the
// interface and transport arrive there too.
#pragma once

#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "zavo/awg/device.hpp"
#include "zavo/awg/packet_interface.hpp"
#include "zavo/awg/udp_transport.hpp"

namespace zavo::awg {

struct Logger {
    std::function<void(const std::string&)> verbose;  // may be empty: discarded
    std::function<void(const std::string&)> error;
};

class TunnelDevice {
public:
    TunnelDevice(asio::io_context& loop, std::unique_ptr<PacketInterface> packets, std::unique_ptr<UDPTransport> udp,
                 Logger logger, Clock& clock = SystemClock::shared(), Random& random = SystemRandom::shared());
    ~TunnelDevice();
    TunnelDevice(const TunnelDevice&) = delete;
    TunnelDevice& operator=(const TunnelDevice&) = delete;

    // A set request body; refused requests change nothing. A new listen
    // port or mark is applied to the open transport before the commit.
    ConfigResult ipcSet(std::string_view body);
    // The get response body, without the final errno line.
    std::string ipcGet() const { return device_.get(); }
    void disableRoaming() { device_.disableRoaming(); }

    // Opens the transport and starts the device; false when the transport
    // cannot be opened.
    bool up();
    bool isUp() const { return device_.isUp(); }
    // Closes the UDP transport (the device stays configured and up).
    void closeTransport();
    // Reopens it on the port it had.
    bool reopenTransport();

    bool sendHandshakeInitiation(const PublicKey& peer);
    void sendKeepalivesToAll();
    void close();
    // Labs: answer initiations as a responder under load (cookie replies).
    void forceUnderLoad(bool on) { device_.forceUnderLoad(on); }

    UDPTransport& transport() { return *udp_; }
    const Device& engine() const { return device_; }

private:
    bool openTransport(uint16_t port);
    void onUDPReadable(std::size_t receiver);
    void onPacketsReadable();
    void flush();
    void scheduleTimer();

    std::unique_ptr<PacketInterface> packets_;
    std::unique_ptr<UDPTransport> udp_;
    Logger logger_;
    Clock& clock_;
    Device device_;
    Outbox out_;
    asio::steady_timer timer_;
    std::vector<UDPTransport::ReceiveFunction> receivers_;
    uint16_t port_ = 0;
    bool transportOpen_ = false;
    bool closed_ = false;

    // Batch buffers, allocated once.
    static constexpr std::size_t kBufferSize = 16384;
    static constexpr std::size_t kHeadroom = 16;
    // Sized by the transport (up to 64 KiB for joined datagrams); left
    // uninitialised so pages the kernel never writes stay unallocated.
    std::vector<std::unique_ptr<uint8_t[]>> receiveBuffers_;
    std::size_t receiveBufferSize_ = 0;
    std::vector<ReceivedDatagram> received_;
    std::vector<std::vector<uint8_t>> readBuffers_;
    std::vector<MutableByteView> readViews_;
    std::vector<std::size_t> readSizes_;
    std::vector<MutableByteView> writeViews_;
    std::vector<ByteView> sendViews_;
};

}  // namespace zavo::awg

// The tunnel device's UDP transport with every socket handed to the
// protection callback before use: a transport whose sockets cannot be bound
// to the physical network is not opened at all.
#pragma once

#include <memory>
#include <shared_mutex>

#include "zavo/awg/udp_transport.hpp"
#include "zavo/engine/physical.hpp"

namespace zavo::engine {

class ProtectedTransport final : public awg::UDPTransport {
public:
    ProtectedTransport(std::unique_ptr<awg::UDPTransport> inner, ProtectFunction protect)
        : inner_(std::move(inner)), protect_(protect) {}

    std::optional<Opened> open(uint16_t port, std::function<void(std::size_t)> readable) override;
    bool send(std::span<const awg::ByteView> datagrams, const net::Endpoint& to) override;
    bool sendSegmentable(std::span<const awg::ByteView> datagrams, const net::Endpoint& to) override;
    std::size_t receiveBufferSize() const override { return inner_->receiveBufferSize(); }
    void close() override;
    std::size_t batchSize() const override { return inner_->batchSize(); }
    std::optional<net::Endpoint> parseEndpoint(std::string_view text) const override {
        return inner_->parseEndpoint(text);
    }
    bool setMark(uint32_t mark) override { return inner_->setMark(mark); }
    int ipv4Descriptor() const override { return inner_->ipv4Descriptor(); }
    int ipv6Descriptor() const override { return inner_->ipv6Descriptor(); }

    // Why the last open failed ("" after a success).
    const std::string& lastError() const { return lastError_; }

private:
    std::unique_ptr<awg::UDPTransport> inner_;
    ProtectFunction protect_;
    std::shared_mutex mu_;
    bool ready_ = false;
    std::string lastError_;
};

}  // namespace zavo::engine

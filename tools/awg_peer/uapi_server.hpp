// The configuration protocol on a Unix socket (/var/run/wireguard/<if>.sock),
// so wg(8) and other userspace-WireGuard tooling can drive the device.
#pragma once

#include <asio/io_context.hpp>
#include <asio/local/stream_protocol.hpp>

#include <memory>
#include <string>

#include "zavo/awg/tunnel_device.hpp"

namespace zavo::awgpeer {

class UAPIServer {
public:
    UAPIServer(asio::io_context& loop, awg::TunnelDevice& device) : loop_(loop), device_(device), acceptor_(loop) {}
    ~UAPIServer() { stop(); }

    // Creates the directory (0755) and the socket (0600); false with `error` set.
    bool listen(const std::string& path, std::string& error);
    void stop();

    // One request (the bytes up to and including the terminating empty line,
    // or up to EOF for a set). Returns the reply, or nothing to close the
    // connection without answering.
    static std::optional<std::string> handle(awg::TunnelDevice& device, std::string_view request);

private:
    void accept();

    asio::io_context& loop_;
    awg::TunnelDevice& device_;
    asio::local::stream_protocol::acceptor acceptor_;
    std::string path_;
};

}  // namespace zavo::awgpeer

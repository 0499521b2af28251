// A minimal client for the transport tests: connects to a socket, sends one
// call and prints the reply. Exit 0 with a reply, 2 when none came, 3 when
// the connection could not be made. Its copies (elsewhere, group-writable)
// stand in for impostors of a registered program.
#include <asio/io_context.hpp>

#include <cstdio>
#include <string>

#include "zavo/xpc/call_channel.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s SOCKET MESSAGE\n", argv[0]);
        return 64;
    }
    asio::io_context io;
    std::error_code error;
    auto connection = zavo::xpc::Connection::connect(io, argv[1], {}, error);
    if (!connection) {
        return 3;
    }
    auto channel = zavo::xpc::CallChannel::attach(connection);
    connection->resume();
    int status = 2;
    const std::string message = argv[2];
    channel->call(zavo::xpc::Bytes(message.begin(), message.end()), [&](std::optional<zavo::xpc::Bytes> reply) {
        if (reply) {
            std::fwrite(reply->data(), 1, reply->size(), stdout);
            status = 0;
        }
        connection->invalidate();
    });
    io.run();
    return status;
}

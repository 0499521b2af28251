/*
 * Serves configuration requests on a Unix stream socket. listen creates the socket and arms
 * accept, which hands each connection to a Session and then rearms itself. A Session reads one
 * request, gets the reply from handle and writes it before reading the next, so replies keep the
 * order of requests. Sessions refer to the device without owning it, so it must outlive them.
 */
#include "uapi_server.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <asio/read_until.hpp>
#include <asio/streambuf.hpp>
#include <asio/write.hpp>
#include <filesystem>

namespace zavo::awgpeer {

namespace {

// Kept alive by the shared pointer its pending handler holds; a path that starts no further
// operation releases it and so closes the socket. It must be owned by a shared_ptr before start
// runs, or shared_from_this throws.
class Session : public std::enable_shared_from_this<Session> {
public:
    Session(asio::local::stream_protocol::socket socket, awg::TunnelDevice& device)
        : socket_(std::move(socket)), device_(device) {}

    void start() { readRequest(); }

private:
    void readRequest() {
        auto self = shared_from_this();
        // A request ends with an empty line; a set may also end at EOF.
        asio::async_read_until(socket_, buffer_, "\n\n", [this, self](std::error_code ec, std::size_t length) {
            std::string request;
            if (ec) {
                // End of input with bytes left over is a last request; with none it is a normal
                // hang-up. Other errors, a full buffer among them, drop the connection.
                if (ec != asio::error::eof || buffer_.size() == 0) return;
                request.assign(asio::buffers_begin(buffer_.data()), asio::buffers_end(buffer_.data()));
                buffer_.consume(buffer_.size());
            } else {
                // The read may have fetched part of the next request, so only length bytes are
                // taken. For "get=1\n\nget=1\n\n" length is 7, and 7 bytes stay for the next
                // round.
                request.assign(asio::buffers_begin(buffer_.data()),
                               asio::buffers_begin(buffer_.data()) + static_cast<std::ptrdiff_t>(length));
                buffer_.consume(length);
            }
            const auto reply = UAPIServer::handle(device_, request);
            if (!reply) return;  // unknown operation: close without answering
            // asio::buffer does not copy, so the text must live in the session until the write
            // ends.
            reply_ = *reply;
            asio::async_write(socket_, asio::buffer(reply_), [this, self, ec](std::error_code writeError, std::size_t) {
                // Here ec is the result of the read: after end of input the reply is still sent,
                // but nothing more is read.
                if (!writeError && !ec) readRequest();
            });
        });
    }

    asio::local::stream_protocol::socket socket_;
    awg::TunnelDevice& device_;
    asio::streambuf buffer_{1 << 20};  // a request larger than 1 MiB is refused
    std::string reply_;
};

}  // namespace

std::optional<std::string> UAPIServer::handle(awg::TunnelDevice& device, std::string_view request) {
    const std::size_t firstEnd = request.find('\n');
    const std::string_view operation = request.substr(0, firstEnd);
    // Without the check, npos + 1 would wrap to 0 and return the operation line as the rest.
    const std::string_view rest = firstEnd == std::string_view::npos ? std::string_view() : request.substr(firstEnd + 1);
    if (operation == "get=1") {
        // The operation line must be followed by exactly one empty line.
        if (rest != "\n") return std::string("errno=-22\n\n");
        return device.ipcGet() + "errno=0\n\n";
    }
    if (operation == "set=1") {
        const auto result = device.ipcSet(rest);
        return "errno=" + std::to_string(result.errnoValue) + "\n\n";
    }
    return std::nullopt;
}

bool UAPIServer::listen(const std::string& path, std::string& error) {
    std::error_code ec;
    const auto directory = std::filesystem::path(path).parent_path();
    std::filesystem::create_directories(directory, ec);
    ::chmod(directory.c_str(), 0755);
    ::unlink(path.c_str());
    // bind creates the socket file, so the mask has to be in place before it. The mask belongs to
    // the whole process and is restored right after.
    const mode_t previous = ::umask(077);
    acceptor_.open(asio::local::stream_protocol(), ec);
    if (!ec) acceptor_.bind(asio::local::stream_protocol::endpoint(path), ec);
    ::umask(previous);
    if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error = "cannot listen on " + path + ": " + ec.message();
        return false;
    }
    // Set only on success, so stop does not unlink a path after a failed listen.
    path_ = path;
    accept();
    return true;
}

void UAPIServer::accept() {
    acceptor_.async_accept([this](std::error_code ec, asio::local::stream_protocol::socket socket) {
        // Closing the acceptor also lands here with an error, and returning at once keeps the
        // handler from touching the server.
        if (ec) return;
        std::make_shared<Session>(std::move(socket), device_)->start();
        accept();
    });
}

// Can be called twice, as when the destructor follows an explicit call: the cleared path prevents
// a second unlink. Open sessions are left running.
void UAPIServer::stop() {
    std::error_code ignored;
    acceptor_.close(ignored);
    if (!path_.empty()) ::unlink(path_.c_str());
    path_.clear();
}

}  // namespace zavo::awgpeer

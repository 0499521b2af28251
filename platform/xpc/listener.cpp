#include "zavo/xpc/listener.hpp"

#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>

#include <atomic>
#include <cerrno>
#include <random>

namespace zavo::xpc {

namespace fs = std::filesystem;
using Protocol = asio::local::stream_protocol;

struct Listener::State : std::enable_shared_from_this<Listener::State> {
    State(asio::io_context& io, Options opts, AcceptHandler handler)
        : acceptor(io), options(opts), accept(std::move(handler)) {}

    void acceptNext() {
        acceptor.async_accept([self = shared_from_this()](std::error_code error, Protocol::socket socket) {
            if (self->closed) {
                return;
            }
            if (!error) {
                self->take(std::move(socket));
            } else if (error == asio::error::operation_aborted) {
                return;
            }
            // Other accept errors (out of descriptors, a peer gone before we
            // took it) are transient; keep listening.
            self->acceptNext();
        });
    }

    void take(Protocol::socket socket) {
        std::error_code error;
        auto peer = PeerCredentials::fromSocket(socket.native_handle(), error);
        if (!peer) {
            return;  // closed with the socket
        }
        auto connection = Connection::adopt(std::move(socket), std::move(*peer), {.maxFrameSize = options.maxFrameSize, .maxQueuedBytes = options.maxQueuedBytes});
        if (accept && accept(connection)) {
            connection->resume();
        } else {
            connection->invalidate();
        }
    }

    Protocol::acceptor acceptor;
    Options options;
    AcceptHandler accept;
    bool closed = false;
    dev_t device = 0;
    ino_t inode = 0;
};

namespace {

[[noreturn]] void fail(int error, const std::string& what) {
    throw std::system_error(error, std::generic_category(), what);
}

// True when something accepts connections at `path`.
bool liveListener(const fs::path& path) {
    const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (probe < 0) {
        return false;
    }
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto& text = path.native();
    std::copy(text.begin(), text.end(), address.sun_path);
    const bool live = ::connect(probe, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    ::close(probe);
    return live;
}

}  // namespace

Listener::Listener(asio::io_context& io, fs::path path, Options options, AcceptHandler accept)
    : path_(std::move(path)), state_(std::make_shared<State>(io, options, std::move(accept))) {
    sockaddr_un probe{};
    if (path_.native().empty() || path_.native().size() >= sizeof probe.sun_path) {
        fail(ENAMETOOLONG, "socket path");
    }
    std::random_device random;
    const fs::path temporary = path_.parent_path() /
        ("." + path_.filename().string() + "." + std::to_string(::getpid()) + "." + std::to_string(random()));
    if (temporary.native().size() >= sizeof probe.sun_path) {
        fail(ENAMETOOLONG, "socket path");
    }

    auto& acceptor = state_->acceptor;
    std::error_code error;
    acceptor.open(Protocol(), error);
    if (!error) {
        acceptor.bind(Protocol::endpoint(temporary.string()), error);
    }
    if (error) {
        fail(error.value(), "bind " + temporary.string());
    }
    // Nobody can connect before listen(), so the mode is in place first.
    if (::chmod(temporary.c_str(), static_cast<mode_t>(options.mode)) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        fail(saved, "chmod " + temporary.string());
    }
    acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (error) {
        ::unlink(temporary.c_str());
        fail(error.value(), "listen " + temporary.string());
    }

    struct stat existing {};
    if (::lstat(path_.c_str(), &existing) == 0) {
        if (!S_ISSOCK(existing.st_mode)) {
            ::unlink(temporary.c_str());
            fail(EEXIST, path_.string() + " exists and is not a socket");
        }
        if (liveListener(path_)) {
            ::unlink(temporary.c_str());
            fail(EADDRINUSE, path_.string());
        }
    }
    // Atomically replaces a stale socket file.
    if (::rename(temporary.c_str(), path_.c_str()) != 0) {
        const int saved = errno;
        ::unlink(temporary.c_str());
        fail(saved, "rename onto " + path_.string());
    }
    struct stat ours {};
    if (::lstat(path_.c_str(), &ours) == 0) {
        state_->device = ours.st_dev;
        state_->inode = ours.st_ino;
    }
    state_->acceptNext();
}

Listener::~Listener() {
    state_->closed = true;
    state_->accept = nullptr;
    std::error_code ignored;
    state_->acceptor.close(ignored);
    struct stat current {};
    if (::lstat(path_.c_str(), &current) == 0 && current.st_dev == state_->device && current.st_ino == state_->inode) {
        ::unlink(path_.c_str());
    }
}

}  // namespace zavo::xpc

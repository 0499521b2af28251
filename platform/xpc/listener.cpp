/*
 * Opens a Unix stream socket at a path and passes its connections to an accept handler, within
 * limits on how many are open. The constructor publishes the socket file and starts the loop:
 * acceptNext hands a socket to take and arms itself again, or leaves that to shed's timer when
 * descriptors run out. Pending handlers own the State, so it can outlive the Listener, and the
 * destructor sets closed to stop them. Open connections are counted up in take and down in
 * closedOne, under one mutex.
 */
#include "zavo/xpc/listener.hpp"

#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <asio/local/stream_protocol.hpp>

#include <fcntl.h>

#include <asio/steady_timer.hpp>

#include <atomic>
#include <map>
#include <mutex>
#include <cerrno>
#include <random>
#include <vector>

namespace zavo::xpc {

namespace fs = std::filesystem;
using Protocol = asio::local::stream_protocol;

struct Listener::State : std::enable_shared_from_this<Listener::State> {
    State(asio::io_context& io, Options opts, AcceptHandler handler)
        : acceptor(io), options(opts), accept(std::move(handler)), pause(io) {
        spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    }
    ~State() {
        if (spare >= 0) ::close(spare);
    }

    void acceptNext() {
        acceptor.async_accept([self = shared_from_this()](std::error_code error, Protocol::socket socket) {
            // An accept that succeeded just before the acceptor closed still arrives without an
            // error, so closed is checked first; the socket closes as it goes out of scope.
            if (self->closed) {
                return;
            }
            if (!error) {
                self->take(std::move(socket));
            } else if (error == asio::error::operation_aborted) {
                return;
            } else if (error.value() == EMFILE || error.value() == ENFILE || error.value() == ENOBUFS ||
                       error.value() == ENOMEM) {
                self->shed();
                return;
            }
            // Other accept errors (a peer gone before we took it) are
            // transient; keep listening.
            self->acceptNext();
        });
    }

    // Out of descriptors: the waiting peer would keep the socket readable and
    // the loop spinning. Take it with the spare descriptor and close it at
    // once, then wait a little before accepting again.
    void shed() {
        if (spare >= 0) {
            ::close(spare);
            spare = -1;
        }
        const int waiting = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (waiting >= 0) ::close(waiting);
        spare = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
        pause.expires_after(std::chrono::milliseconds(100));
        // Cancelling the timer cannot take back a wait that has already expired, so closed is
        // checked besides the error.
        pause.async_wait([self = shared_from_this()](std::error_code error) {
            if (!error && !self->closed) self->acceptNext();
        });
    }

    void take(Protocol::socket socket) {
        std::error_code error;
        auto peer = PeerCredentials::fromSocket(socket.native_handle(), error);
        if (!peer) {
            return;  // closed with the socket
        }
        const uid_t uid = peer->uid;
        Connection::Options connectionOptions;
        connectionOptions.maxFrameSize = options.maxFrameSize;
        connectionOptions.maxQueuedBytes = options.maxQueuedBytes;
        connectionOptions.frameTimeout = options.frameTimeout;
        connectionOptions.idleTimeout = options.idleTimeout;
        connectionOptions.oneFrameAtATime = options.oneFrameAtATime;
        auto connection = Connection::adopt(std::move(socket), std::move(*peer), connectionOptions);
        {
            std::lock_guard lock(mutex);
            // With maxConnectionsPerUid at 2, a uid's third connection finds 2 >= 2 and is closed.
            // The lookup inserts a zero entry for a new uid, which is why a refusal erases it
            // again.
            const bool full = (options.maxConnections != 0 && open >= options.maxConnections) ||
                              (options.maxConnectionsPerUid != 0 && openPerUid[uid] >= options.maxConnectionsPerUid);
            if (full) {
                if (openPerUid[uid] == 0) openPerUid.erase(uid);
                connection->invalidate();
                return;
            }
            ++open;
            ++openPerUid[uid];
            // Kept only for ending them with the listener. Ended ones go as
            // the next one comes, so the list stays as long as the open ones.
            if (options.endConnectionsWithListener) {
                std::erase_if(accepted, [](const std::weak_ptr<Connection>& c) {
                    auto alive = c.lock();
                    return !alive || !alive->valid();
                });
                accepted.push_back(connection);
            }
        }
        // Registered only once the connection is counted, so closedOne does not take away a slot
        // that was never added. A connection the accept handler refuses is already counted and
        // gives its slot back this way. The weak pointer keeps connections from holding the State
        // alive.
        connection->addCloseObserver([weak = weak_from_this(), uid] {
            if (auto self = weak.lock()) self->closedOne(uid);
        });
        if (accept && accept(connection)) {
            connection->resume();
        } else {
            connection->invalidate();
        }
    }

    // Erasing at zero keeps the map to uids with open connections: a count of 2 drops to 1 and
    // stays, then to 0 and goes.
    void closedOne(uid_t uid) {
        std::lock_guard lock(mutex);
        --open;
        if (--openPerUid[uid] == 0) openPerUid.erase(uid);
    }

    Protocol::acceptor acceptor;
    Options options;
    AcceptHandler accept;
    asio::steady_timer pause;
    int spare = -1;
    // Has no lock: the destructor that sets it must run on the io_context's thread or while that
    // is stopped.
    bool closed = false;
    dev_t device = 0;
    ino_t inode = 0;
    std::mutex mutex;  // the counts: connections close on their own strands
    std::size_t open = 0;
    std::map<uid_t, std::size_t> openPerUid;
    std::vector<std::weak_ptr<Connection>> accepted;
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
    // The constructor has checked that the path is shorter than sun_path, so it fits and the
    // zeroed rest terminates it.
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
    // In the same directory, so the later rename stays within one file system; the pid and a
    // random number keep listeners set up side by side from sharing a name.
    const fs::path temporary = path_.parent_path() /
        ("." + path_.filename().string() + "." + std::to_string(::getpid()) + "." + std::to_string(random()));
    // The temporary name is longer than the final one: for a.sock, pid 1234 and random number
    // 4294967295 it takes 23 characters instead of 6, so a path that passed the first check can
    // still fail here.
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
    // lstat does not follow links, so a symbolic link at the path counts as not a socket, even if
    // it points to one.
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
    // Started here and not in State's constructor, because shared_from_this needs a shared_ptr
    // that already owns the object.
    state_->acceptNext();
}

Listener::~Listener() {
    state_->closed = true;
    state_->accept = nullptr;
    std::error_code ignored;
    state_->acceptor.close(ignored);
    state_->pause.cancel();
    // Whoever served them goes away with the listener: its connections end
    // (their handlers reach into it), and a connection kept alive by its own
    // pending work is freed.
    std::vector<std::weak_ptr<Connection>> accepted;
    {
        // The list is taken out under the lock and worked through outside it, since ending a
        // connection leads to closedOne, which takes the same mutex. With
        // endConnectionsWithListener off the list is empty and the connections live on.
        std::lock_guard lock(state_->mutex);
        accepted.swap(state_->accepted);
    }
    for (const auto& weak : accepted) {
        if (auto connection = weak.lock()) connection->invalidate();
    }
    struct stat current {};
    if (::lstat(path_.c_str(), &current) == 0 && current.st_dev == state_->device && current.st_ino == state_->inode) {
        ::unlink(path_.c_str());
    }
}

}  // namespace zavo::xpc

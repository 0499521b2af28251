#include "zavo/xpc/peer_credentials.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/fsuid.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <string>

#ifndef SO_PEERPIDFD
#define SO_PEERPIDFD 77
#endif

namespace zavo::xpc {

UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

UniqueFd::~UniqueFd() {
    if (fd_ >= 0) {
        ::close(fd_);
    }
}

int UniqueFd::release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
}

namespace {

int pidfdOpen(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

bool farEndOpen(int socket) {
    pollfd entry{socket, POLLRDHUP, 0};
    const int ready = ::poll(&entry, 1, 0);
    return ready == 0 || (ready == 1 && (entry.revents & (POLLRDHUP | POLLHUP | POLLERR)) == 0);
}

}  // namespace

std::optional<PeerCredentials> PeerCredentials::fromSocket(int socket, std::error_code& error) {
    ucred cred{};
    socklen_t length = sizeof cred;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERCRED, &cred, &length) != 0 || length != sizeof cred) {
        error = std::error_code(errno, std::generic_category());
        return std::nullopt;
    }
    PeerCredentials peer;
    peer.uid = cred.uid;
    peer.gid = cred.gid;
    peer.pid = cred.pid;

    int pidfd = -1;
    socklen_t pidfdLength = sizeof pidfd;
    if (::getsockopt(socket, SOL_SOCKET, SO_PEERPIDFD, &pidfd, &pidfdLength) == 0 && pidfd >= 0) {
        peer.pidfd = UniqueFd(pidfd);
    } else {
        // Older kernels: open the pidfd by number, then make sure the peer
        // still holds the connection, so the pid was not recycled in between.
        pidfd = pidfdOpen(cred.pid);
        if (pidfd < 0) {
            error = std::error_code(errno, std::generic_category());
            return std::nullopt;
        }
        peer.pidfd = UniqueFd(pidfd);
        if (!farEndOpen(socket)) {
            error = std::make_error_code(std::errc::connection_reset);
            return std::nullopt;
        }
    }
    error.clear();
    return peer;
}

bool PeerCredentials::alive() const {
    if (!pidfd) {
        return false;
    }
    // A pidfd polls readable once its process has exited; unlike signal 0,
    // this needs no permission over the process.
    pollfd entry{pidfd.get(), POLLIN, 0};
    const int ready = ::poll(&entry, 1, 0);
    return ready == 0;
}

namespace {

// Reads the link and the file it names. The kernel lets a process see
// another's executable when it may trace it, which it judges by the file
// system identity for this kind of access: so a service without the power to
// trace others (CAP_SYS_PTRACE, which would let it take over any process)
// looks with the peer's own uid and gid, for this thread and these two calls
// only (changing them takes CAP_SETUID and CAP_SETGID).
ssize_t readExecutable(const std::string& link, std::array<char, 4096>& buffer, struct stat& file, int& error) {
    ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    error = errno;
    if (length > 0 && ::stat(link.c_str(), &file) != 0) {
        error = errno;
        length = -1;
    }
    return length;
}

class PeerFileIdentity {
public:
    PeerFileIdentity(uid_t uid, gid_t gid) {
        // Group first: with the uid changed the process may no longer be
        // allowed to change its group.
        savedGid_ = static_cast<gid_t>(::setfsgid(gid));
        savedUid_ = static_cast<uid_t>(::setfsuid(uid));
        active_ = static_cast<uid_t>(::setfsuid(uid)) == uid && static_cast<gid_t>(::setfsgid(gid)) == gid;
    }
    ~PeerFileIdentity() {
        ::setfsuid(savedUid_);
        ::setfsgid(savedGid_);
    }
    PeerFileIdentity(const PeerFileIdentity&) = delete;
    PeerFileIdentity& operator=(const PeerFileIdentity&) = delete;
    bool active() const { return active_; }

private:
    uid_t savedUid_ = 0;
    gid_t savedGid_ = 0;
    bool active_ = false;
};

}  // namespace

std::optional<PeerCredentials::Executable> PeerCredentials::executable(bool* hidden) const {
    if (hidden != nullptr) {
        *hidden = false;
    }
    if (!pidfd || pid <= 0) {
        return std::nullopt;
    }
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    std::array<char, 4096> buffer{};
    struct stat file {};
    int error = 0;
    ssize_t length = readExecutable(link, buffer, file, error);
    if (length < 0 && (error == EACCES || error == EPERM) && ::geteuid() == 0 && uid != 0) {
        PeerFileIdentity asPeer(uid, gid);
        if (asPeer.active()) length = readExecutable(link, buffer, file, error);
    }
    if (length < 0 && (error == EACCES || error == EPERM) && hidden != nullptr) {
        *hidden = alive();
    }
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        return std::nullopt;
    }
    // Both reads above went through the pid; they describe our peer only if
    // the process the pidfd holds is still alive now.
    if (!alive()) {
        return std::nullopt;
    }
    Executable executable;
    executable.path = std::string(buffer.data(), static_cast<std::size_t>(length));
    executable.device = file.st_dev;
    executable.inode = file.st_ino;
    return executable;
}

}  // namespace zavo::xpc

// Who is on the other end of a local socket, captured once when the
// connection is made: the kernel's SO_PEERCRED record plus a pidfd for the
// peer process. The pidfd pins the identity: a path read through it is only
// trusted if the process is still alive afterwards, so a peer that exits and
// whose pid is handed to another program can never pass as that program.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <system_error>

namespace zavo::xpc {

// An owned file descriptor, closed on destruction.
class UniqueFd {
public:
    UniqueFd() = default;
    explicit UniqueFd(int fd) : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept;
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd();

    int get() const { return fd_; }
    int release();
    explicit operator bool() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

struct PeerCredentials {
    uid_t uid = static_cast<uid_t>(-1);
    gid_t gid = static_cast<gid_t>(-1);
    pid_t pid = 0;
    UniqueFd pidfd;

    // Reads the peer's credentials from a connected Unix socket. The pidfd
    // comes from SO_PEERPIDFD where the kernel has it (bound to the process
    // that connected); otherwise from pidfd_open on the reported pid, kept only
    // when the socket's far end is still open afterwards.
    static std::optional<PeerCredentials> fromSocket(int socket, std::error_code& error);

    // The peer's executable as the kernel sees it: its path and the identity
    // (device and inode) of the file it was started from. Nothing when the
    // peer has exited, or exits while this runs.
    struct Executable {
        std::filesystem::path path;
        dev_t device = 0;
        ino_t inode = 0;
    };
    std::optional<Executable> executable() const;

    // True while the process behind the pidfd is alive.
    bool alive() const;
};

}  // namespace zavo::xpc

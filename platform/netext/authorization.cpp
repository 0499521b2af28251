/*
 * Copies a descriptor into a shared handle whose deleter closes the copy when the last owner lets
 * go.
 */
#include "zavo/netext/authorization.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace zavo::netext {

std::shared_ptr<const int> PeerProcess::duplicate(int descriptor) {
    if (descriptor < 0) return nullptr;
    // Close-on-exec is set in the same step, leaving no gap for another thread's fork and exec.
    const int copy = ::fcntl(descriptor, F_DUPFD_CLOEXEC, 0);
    if (copy < 0) return nullptr;
    return std::shared_ptr<const int>(new int(copy), [](const int* fd) {
        ::close(*fd);
        delete fd;
    });
}

}  // namespace zavo::netext

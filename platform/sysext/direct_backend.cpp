/*
 * Finds out whether a service is running by connecting to its Unix socket and, if nothing answers,
 * starts the program and polls the same socket until it answers or the wait runs out. activate
 * does this blocking work in a fixed order: file checks, probe, privilege check, fork. submit runs
 * it on a detached thread and hands the outcome to post_, so the request's callbacks run wherever
 * post_ runs them.
 */
#include "zavo/sysext/direct_backend.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>

#include "zavo/common/trusted_file.hpp"
#include <thread>

namespace zavo::sysext {

namespace code = SystemExtensionErrorCode;

DirectBackend::DirectBackend(std::function<void(std::function<void()>)> post, Options options)
    : post_(std::move(post)), options_(std::move(options)) {}

bool DirectBackend::serviceAnswers(const std::filesystem::path& socketPath) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = socketPath.string();
    // The path needs room for its terminating null. With Linux's 108-byte sun_path, 107 characters
    // fit and 108 count as not answering.
    if (path.size() >= sizeof address.sun_path) return false;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    // A socket file left behind without a listener refuses the connection, so the file's existence
    // alone proves nothing.
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

DirectBackend::Outcome DirectBackend::activate() const {
    struct stat info {};
    // The file checks come before the probe, so a missing program is reported even while a service
    // answers.
    if (options_.program.empty() || ::stat(options_.program.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return {false, code::extensionNotFound};
    // The same rule the vault applies to programs it trusts.
    if (!rootOwnedAndLocked(info)) return {false, code::codeSignatureInvalid};
    const auto socket = options_.runtimeDirectory / "netext.sock";
    if (serviceAnswers(socket)) return {true, 0};
    // Only starting needs root; a service that already answers was reported above for any user.
    if (::geteuid() != 0) return {false, code::authorizationRequired};

    // Run the service detached: a grandchild adopted by init, so it outlives us.
    const pid_t child = ::fork();
    if (child < 0) return {false, code::unknown};
    if (child == 0) {
        ::setsid();
        // The middle process exits at once, so the waitpid below returns quickly and leaves no
        // zombie. It also exits if this second fork fails, which the caller sees only as a
        // timeout.
        if (::fork() != 0) ::_exit(0);
        const int null = ::open("/dev/null", O_RDWR);
        if (null >= 0) {
            ::dup2(null, 0);
            ::dup2(null, 1);
            ::dup2(null, 2);
        }
        const std::string program = options_.program.string();
        const std::string runtime = options_.runtimeDirectory.string();
        const std::string state = options_.stateDirectory.string();
        ::execl(program.c_str(), program.c_str(), "--runtime-dir", runtime.c_str(), "--state-dir", state.c_str(),
                static_cast<char*>(nullptr));
        ::_exit(127);
    }
    // The status goes unread because a failed exec happens in the grandchild; it too shows up only
    // as a socket that never answers.
    int status = 0;
    ::waitpid(child, &status, 0);
    const auto deadline = std::chrono::steady_clock::now() + options_.startWait;
    while (std::chrono::steady_clock::now() < deadline) {
        if (serviceAnswers(socket)) return {true, 0};
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {false, code::unknown};
}

void DirectBackend::submit(std::shared_ptr<ActivationRequest> request) {
    // The thread holds copies, so the backend may go away before it ends.
    std::thread([backend = DirectBackend(post_, options_), request = std::move(request)] {
        const Outcome outcome = backend.activate();
        backend.post_([request, outcome] {
            if (outcome.completed) {
                // Either callback may be unset, and calling an empty std::function would throw.
                if (request->didFinish) request->didFinish(ActivationResult::completed);
            } else if (request->didFail) {
                request->didFail({std::string(systemExtensionErrorDomain), outcome.code});
            }
        });
    }).detach();
}

}  // namespace zavo::sysext

// Running the real programs for the vault's security tests: as a given user,
// with a given environment, output captured; every child is reaped by pid.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vault_fixtures.hpp"

namespace zavo::vault_testing {

struct Child {
    pid_t pid = -1;
    std::filesystem::path output;
};

// Starts `program` with exactly `environment`, as `uid` (and the same gid)
// when given, stdout to `output`.
inline Child spawn(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                   const std::vector<std::string>& environment, std::optional<uid_t> uid,
                   const std::filesystem::path& output) {
    // Prepared before fork(): nothing but system calls between fork and exec.
    std::string programText = program.string();
    std::vector<std::string> argStore = arguments;
    std::vector<std::string> envStore = environment;
    std::vector<char*> argv{programText.data()};
    for (auto& a : argStore) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string outputText = output.string();

    const pid_t pid = ::fork();
    if (pid == 0) {
        const int fd = ::open(outputText.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
        }
        if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) {
            ::_exit(70);
        }
        ::execve(programText.c_str(), argv.data(), envp.data());
        ::_exit(71);
    }
    return Child{pid, output};
}

inline int waitFor(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Stops a child we started: SIGTERM, then SIGKILL if it lingers.
inline void stop(pid_t pid) {
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    for (int i = 0; i < 200; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) return;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ::kill(pid, SIGKILL);
    waitFor(pid);
}

inline bool waitForPath(const std::filesystem::path& path, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        std::error_code ignored;
        if (std::filesystem::exists(std::filesystem::symlink_status(path, ignored))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return false;
}

}  // namespace zavo::vault_testing

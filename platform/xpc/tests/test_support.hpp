// Shared helpers of the transport tests: a scratch directory, an io_context
// on its own thread, and running a program as a child process.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "zavo/test_support/loop_thread.hpp"
#include "zavo/test_support/scratch_directory.hpp"
#include "zavo/xpc/frame.hpp"

namespace zavo::xpc::testing {

using ScratchDirectory = ::zavo::test_support::ScratchDirectory;

using ::zavo::test_support::LoopThread;

struct ProgramResult {
    int exitCode = -1;
    std::string output;
};

// Runs `program` with `arguments`, as user `uid` when given (root only).
inline ProgramResult runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                                std::optional<uid_t> uid = std::nullopt) {
    ScratchDirectory scratch;
    const auto outputPath = scratch.path() / "out";
    // Everything the child needs is prepared before fork(): the loop thread
    // may hold the allocator's lock at that moment.
    std::string programText = program.string();
    std::vector<std::string> copies = arguments;
    std::vector<char*> argv;
    argv.push_back(programText.data());
    for (auto& a : copies) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    const std::string outputText = outputPath.string();
    const pid_t child = ::fork();
    if (child == 0) {
        const int fd = ::open(outputText.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd >= 0) {
            ::dup2(fd, 1);
            ::close(fd);
        }
        if (uid && (::setgroups(0, nullptr) != 0 || ::setgid(*uid) != 0 || ::setuid(*uid) != 0)) {
            ::_exit(70);
        }
        ::execv(programText.c_str(), argv.data());
        ::_exit(71);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ProgramResult result;
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    std::ifstream in(outputPath);
    std::stringstream text;
    text << in.rdbuf();
    result.output = text.str();
    return result;
}

inline Bytes bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
inline std::string text(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

}  // namespace zavo::xpc::testing

// Activation without a service manager (labs, machines without systemd):
// the service is active when its control socket answers; otherwise, when
// this process may start it (root), the installed service program is run
// detached and given a few seconds to open its socket.
//
// Failures use the codes of the system-extension domain (see
// activation_request.hpp) with the closest meaning:
//   program missing                                  4  extensionNotFound
//   program not root-owned or group/other-writable   8  codeSignatureInvalid
//   not running and this user may not start it       13 authorizationRequired
//   started but never answered, or exited            1  unknown
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "zavo/sysext/activation_request.hpp"

namespace zavo::sysext {

class DirectBackend {
public:
    struct Options {
        std::filesystem::path program;           // the installed service program
        std::filesystem::path runtimeDirectory;  // where its sockets live
        std::filesystem::path stateDirectory;    // passed to the program
        std::chrono::milliseconds startWait{10'000};
    };
    // `post` runs a callback on the app's main thread.
    DirectBackend(std::function<void(std::function<void()>)> post, Options options);

    void submit(std::shared_ptr<ActivationRequest> request);

    // The synchronous work of one request; public for tests.
    struct Outcome {
        bool completed = false;
        std::int64_t code = 0;
    };
    Outcome activate() const;

    static bool serviceAnswers(const std::filesystem::path& socket);

private:
    std::function<void(std::function<void()>)> post_;
    Options options_;
};

}  // namespace zavo::sysext

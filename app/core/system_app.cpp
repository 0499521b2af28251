/*
 * Wires the application together for a real system. It chooses the runtime and program directories
 * from options, build settings and the environment, creates the tunnel control, the vault and the
 * service backends, and hands them to the manager. Activation requests go to systemd when it is in
 * use and to the direct backend otherwise; that choice is made once, during construction.
 */
#include "zavo/app/system_app.hpp"

#include <unistd.h>

#include <cstdlib>

#include "zavo/routing/native_policy.hpp"

#ifndef ZAVO_APP_PROGRAM_DIR
#define ZAVO_APP_PROGRAM_DIR ""
#endif

namespace zavo::app {

namespace {

std::filesystem::path runtimeDirectory() {
    const char* runtime = std::getenv("ZAVO_RUNTIME_DIR");
    // A relative value is ignored like an unset one, so the socket path doesn't depend on the
    // current directory.
    return runtime != nullptr && runtime[0] == '/' ? runtime : "/run/zavo";
}

std::filesystem::path registeredDirectory(const BundleInfo& bundle, std::string_view program) {
    for (const auto& path : bundle.executables())
        if (path.filename() == program) return path.parent_path();
    return {};
}

}  // namespace

std::filesystem::path SystemApp::configuredProgramDirectory() { return ZAVO_APP_PROGRAM_DIR; }

// "direct" forces the other backend. Other values of the variable don't force systemd: its runtime
// directory must still exist. An error during that test counts as absent.
bool SystemApp::useSystemd() {
    const char* choice = std::getenv("ZAVO_SERVICE_BACKEND");
    if (choice != nullptr && std::string_view(choice) == "direct") return false;
    std::error_code error;
    return std::filesystem::is_directory("/run/systemd/system", error);
}

SystemApp::SystemApp(MainExecutor& executor, Options options) {
    auto environment = DirectProfileClient::Environment::current();
    socketControl_ = std::make_unique<netext::SocketTunnelControl>(executor.context(), runtimeDirectory() / "netext.sock");
    control_ = std::make_unique<MainThreadTunnelControl>(executor, *socketControl_);
    vault_ = std::make_unique<DirectProfileVault>(executor, environment);

    // The first non-empty source wins: the caller's option, the build-time path, then the
    // directory where the bundle lists the program. If all three are empty, the controller refuses
    // activation as not installed.
    std::filesystem::path directory = options.programDirectory;
    if (directory.empty()) directory = configuredProgramDirectory();
    if (directory.empty()) directory = registeredDirectory(environment.appBundle, "velkora");
    std::filesystem::path application = options.applicationPath;
    if (application.empty()) {
        std::error_code error;
        // /proc/self/exe names the running program itself, which the controller compares with the
        // install directory. A failed read leaves the path empty instead of throwing.
        application = std::filesystem::read_symlink("/proc/self/exe", error);
    }
    const auto servicePrograms = environment.extensionBundle.executables();
    const char* state = std::getenv("ZAVO_STATE_DIR");
    auto post = [&executor](std::function<void()> work) { executor.post(std::move(work)); };
    if (useSystemd()) systemd_ = std::make_shared<sysext::SystemdBackend>(post, sysext::systemBus, sysext::SystemdBackend::Options{});
    direct_ = std::make_shared<sysext::DirectBackend>(
        post,
        sysext::DirectBackend::Options{servicePrograms.empty() ? std::filesystem::path() : servicePrograms.front(),
                                       runtimeDirectory(),
                                       state != nullptr && state[0] == '/' ? state : "/var/lib/zavo"});

    VPNManager::Collaborators collaborators;
    // The manager gets plain pointers to the control, the vault and the legacy member, so these
    // must outlive it.
    collaborators.control = control_.get();
    collaborators.vault = vault_.get();
    collaborators.legacy = &legacy_;
    collaborators.systemExtension = std::make_unique<SystemExtensionController>(
        executor, SystemExtensionController::Collaborators{
                      [application] { return application; }, directory,
                      [direct = direct_, systemd = systemd_](std::shared_ptr<ActivationRequest> request) {
                          if (systemd) systemd->submit(std::move(request));
                          else direct->submit(std::move(request));
                      },
                      [vault = vault_.get()](Completion done) { vault->checkVersion(std::move(done)); }});
    // The built policy is discarded. The callback returns nothing, so a refusal can reach its
    // caller only as an exception.
    collaborators.compileCheck = [](const RoutingSettings& settings) {
        (void)RoutingCatalog::nativePolicy(settings, false);
    };
    collaborators.observeActivation = std::move(options.observeActivation);
    manager_ = std::make_unique<VPNManager>(executor, std::move(collaborators), true);
}

}  // namespace zavo::app

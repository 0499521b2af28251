// Gathers a ProtectionSnapshot from the running system for the self-check
// and the support archive: on the main thread the manager's state, a fresh
// statistics answer and the service's diagnosis; then, on a thread of the
// probe's own, the kernel's network, the resolver, the canary name (only
// while connected in modes smart and sites) and, when asked, the service's
// journal, none of which the main thread waits on. The result comes back on
// the main thread.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>

#include "zavo/app/main_executor.hpp"
#include "zavo/app/protection_check.hpp"
#include "zavo/app/system_state.hpp"
#include "zavo/app/vpn_manager.hpp"

namespace zavo::app {

class ProtectionProbe {
public:
    struct Options {
        bool readJournal = false;
        std::optional<std::filesystem::path> catalogFolder;  // default: the installed catalog
    };
    struct Result {
        ProtectionSnapshot snapshot;
        JournalLines journal;
    };

    ProtectionProbe(VPNManager& manager, MainExecutor& executor);
    // Waits for the system reads that are under way; their result is dropped.
    ~ProtectionProbe();
    ProtectionProbe(const ProtectionProbe&) = delete;
    ProtectionProbe& operator=(const ProtectionProbe&) = delete;

    // One gathering at a time; a second call while one runs is ignored.
    void gather(Options options, std::function<void(Result)> done);
    bool isGathering() const { return gathering_; }

    // How long the service's diagnosis and the statistics are waited for.
    static constexpr Clock::duration diagnosisTimeout = std::chrono::seconds(5);
    static constexpr Clock::duration statisticsWait = std::chrono::seconds(6);
    static constexpr Clock::duration statisticsRetry = std::chrono::milliseconds(250);

private:
    struct Pending;
    void readSystem(std::shared_ptr<Pending> pending);

    VPNManager& manager_;
    MainExecutor& executor_;
    bool gathering_ = false;
    std::thread worker_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

// The explanations of the probe names for the saved choice.
void explainProbes(ProtectionSnapshot& snapshot, const std::optional<std::filesystem::path>& catalogFolder);

}  // namespace zavo::app

/*
 * Checks the steps from an activation call to a working VPN component: location check, system
 * request, optional user approval, then a version check that settles the result. The harness
 * records requests and version checks in lists, so a test plays the system by calling methods on a
 * submitted request or a stored callback. Results are kept in the order they arrive, with
 * std::nullopt for success. No test runs the executor, so the effect of a callback has to be
 * visible as soon as it returns.
 */
#include "zavo/app/system_extension_controller.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace zavo::app {
namespace {

using PhaseKind = SystemExtensionController::PhaseKind;
using Text = SystemExtensionController::Text;

// The controller is given the executor and lambdas that use app and the two lists, so those
// members are declared before it: they are constructed first and destroyed after it.
struct Harness {
    ManualExecutor executor;
    std::vector<std::shared_ptr<ActivationRequest>> submitted;
    std::vector<Completion> versionChecks;
    // Read through a lambda, so a test can change the path after the controller has been built.
    std::filesystem::path app = "/usr/bin/velkora";
    SystemExtensionController controller{executor, SystemExtensionController::Collaborators{
                                                       [this] { return app; },
                                                       "/usr/bin",
                                                       [this](auto request) { submitted.push_back(request); },
                                                       [this](Completion done) { versionChecks.push_back(done); },
                                                   }};
    int approvals = 0;
    std::vector<std::optional<AppError>> results;

    void activate() {
        controller.activate([this] { ++approvals; }, [this](std::optional<AppError> e) { results.push_back(e); });
    }
};

std::string directText(const std::optional<AppError>& error) {
    // The check is not fatal, so the empty text below keeps a missing error from being
    // dereferenced.
    EXPECT_TRUE(error && error->isDirect());
    return error ? error->description : "";
}

TEST(SystemExtensionController, ActivatesThroughRequestAndVersionCheck) {
    Harness h;
    h.activate();
    ASSERT_EQ(h.submitted.size(), 1u);
    EXPECT_EQ(h.submitted[0]->identifier, "com.zavovpn.ZavoMac.PacketTunnelSystem");
    EXPECT_EQ(h.controller.phase().kind, PhaseKind::activating);
    EXPECT_TRUE(h.controller.isRunning());
    h.submitted[0]->didFinish(ActivationResult::completed);
    EXPECT_EQ(h.controller.phase().kind, PhaseKind::checkingService);
    ASSERT_EQ(h.versionChecks.size(), 1u);
    // A completed request alone reports nothing; the caller keeps waiting until the version check
    // has answered.
    EXPECT_TRUE(h.results.empty());
    h.versionChecks[0](std::nullopt);
    ASSERT_EQ(h.results.size(), 1u);
    EXPECT_FALSE(h.results[0]);
    EXPECT_EQ(h.controller.phase().kind, PhaseKind::ready);
    EXPECT_FALSE(h.controller.isRunning());
}

TEST(SystemExtensionController, RefusesToRunOutsideTheInstalledDirectory) {
    // The parent folder has to be exactly /usr/bin. A subfolder of it, its own parent and a bare
    // relative name are refused along with another disk, so a prefix comparison would not do.
    for (const char* path : {"/media/disk/velkora", "/usr/bin/sub/velkora", "/usr/velkora", "velkora"}) {
        Harness h;
        h.app = path;
        h.activate();
        ASSERT_EQ(h.results.size(), 1u) << path;
        EXPECT_EQ(directText(h.results[0]), Text::notInstalled) << path;
        EXPECT_TRUE(h.submitted.empty()) << path;
        EXPECT_EQ(h.controller.phase().kind, PhaseKind::idle);
    }
}

TEST(SystemExtensionController, SecondActivateFailsFastAndFirstKeepsWaiting) {
    Harness h;
    h.activate();
    h.activate();
    // The refusal of the second call arrives first, so results[0] belongs to it and results[1] to
    // the first call.
    ASSERT_EQ(h.results.size(), 1u);
    EXPECT_EQ(directText(h.results[0]), Text::alreadyRunning);
    EXPECT_TRUE(h.controller.isWaiting());
    h.submitted[0]->didFinish(ActivationResult::completed);
    h.versionChecks.at(0)(std::nullopt);
    ASSERT_EQ(h.results.size(), 2u);
    EXPECT_FALSE(h.results[1]);
}

TEST(SystemExtensionController, ApprovalTwiceShowsGuidanceOnce) {
    Harness h;
    h.activate();
    h.submitted[0]->needsUserApproval();
    h.submitted[0]->needsUserApproval();
    EXPECT_EQ(h.approvals, 1);
    EXPECT_EQ(h.controller.phase().kind, PhaseKind::awaitingApproval);
}

TEST(SystemExtensionController, CancelWhileAwaitingApprovalKeepsRequestAndReusesIt) {
    Harness h;
    h.activate();
    h.submitted[0]->needsUserApproval();
    // operationID() is dereferenced without a check, which relies on an operation still being in
    // progress.
    h.controller.cancelWaiting(*h.controller.operationID());
    ASSERT_EQ(h.results.size(), 1u);
    EXPECT_TRUE(h.results[0]->isCancellation());
    // Cancelling ends the caller's wait, not the system request. The phase keeps showing the open
    // approval while isRunning() is already false.
    EXPECT_EQ(h.controller.phase().kind, PhaseKind::awaitingApproval);
    EXPECT_FALSE(h.controller.isRunning());

    // The next activate re-uses the pending request and shows the guidance again.
    h.activate();
    EXPECT_EQ(h.submitted.size(), 1u);
    // The second guidance comes from activate() itself, as the request has not asked for approval
    // again.
    EXPECT_EQ(h.approvals, 2);
    h.submitted[0]->didFinish(ActivationResult::completed);
    h.versionChecks.at(0)(std::nullopt);
    EXPECT_FALSE(h.results.at(1));
}

TEST(SystemExtensionController, ApprovalAfterCancelMovesToIdleWithoutResumingAnybody) {
    Harness h;
    h.activate();
    h.submitted[0]->needsUserApproval();
    h.controller.cancelWaiting(*h.controller.operationID());
    h.submitted[0]->didFinish(ActivationResult::completed);
    EXPECT_EQ(h.controller.phase().kind, PhaseKind::idle);
    EXPECT_EQ(h.results.size(), 1u);
    // With nobody waiting, even a completed request starts no version check and just returns the
    // controller to idle.
    EXPECT_TRUE(h.versionChecks.empty());
}

TEST(SystemExtensionController, CancelWithAnotherIdentityDoesNothing) {
    Harness h;
    h.activate();
    h.controller.cancelWaiting(*h.controller.operationID() + 1);
    EXPECT_TRUE(h.results.empty());
    EXPECT_TRUE(h.controller.isWaiting());
}

TEST(SystemExtensionController, RebootResultBlocksEveryLaterActivation) {
    Harness h;
    h.activate();
    h.submitted[0]->didFinish(ActivationResult::willCompleteAfterReboot);
    EXPECT_EQ(directText(h.results.at(0)), Text::willCompleteAfterReboot);
    EXPECT_EQ(h.controller.phase().kind, PhaseKind::rebootRequired);
    // The pending restart outlives the first operation: this call is refused before a new request
    // is submitted.
    h.activate();
    EXPECT_EQ(directText(h.results.at(1)), Text::rebootPending);
    EXPECT_EQ(h.submitted.size(), 1u);
    EXPECT_EQ(h.controller.phase().kind, PhaseKind::rebootRequired);
}

TEST(SystemExtensionController, VersionCheckFailureBecomesFailedPhase) {
    Harness h;
    h.activate();
    h.submitted[0]->didFinish(ActivationResult::completed);
    h.versionChecks.at(0)(AppError::direct("Версии приложения и VPN-компонента различаются."));
    EXPECT_EQ(h.controller.phase(),
              (SystemExtensionController::Phase{PhaseKind::failed, "Версии приложения и VPN-компонента различаются."}));
    EXPECT_FALSE(h.controller.isRunning());
}

TEST(SystemExtensionController, LateCallbacksOfAnOldRequestAreIgnored) {
    Harness h;
    h.activate();
    auto first = h.submitted[0];
    first->didFail({"OSSystemExtensionErrorDomain", 4});
    h.activate();
    ASSERT_EQ(h.submitted.size(), 2u);
    // A reboot result is a telling choice, since accepting it would move the controller to
    // rebootRequired and end the second activation.
    first->didFinish(ActivationResult::willCompleteAfterReboot);
    EXPECT_EQ(h.controller.phase().kind, PhaseKind::activating);
    EXPECT_EQ(h.results.size(), 1u);
}

TEST(SystemExtensionController, FailureMessagesByDomainAndCode) {
    const std::string sys(systemExtensionErrorDomain);
    // The domain is looked at before the code: 13 means authorizationRequired in the system
    // extension domain, but falls under otherDomain elsewhere. Codes 1 and 4 share the text for
    // other system codes.
    struct Case {
        std::string domain;
        std::int64_t code;
        std::string_view base;
    } cases[] = {
        {sys, 2, Text::signatureRejected},  {sys, 8, Text::signatureRejected},
        {sys, 3, Text::wrongLocation},      {sys, 9, Text::validationFailed},
        {sys, 10, Text::forbidden},         {sys, 13, Text::authorizationRequired},
        {sys, 4, Text::otherSystemCode},    {sys, 1, Text::otherSystemCode},
        {"org.freedesktop.DBus.Error", 13, Text::otherDomain},
    };
    for (const auto& c : cases) {
        Harness h;
        h.activate();
        h.submitted[0]->didFail({c.domain, c.code});
        const std::string expected =
            std::string(c.base) + " Диагностика: " + c.domain + " (" + std::to_string(c.code) + ").";
        EXPECT_EQ(directText(h.results.at(0)), expected);
        EXPECT_EQ(h.controller.phase(), (SystemExtensionController::Phase{PhaseKind::failed, expected}));
    }
    EXPECT_EQ(SystemExtensionController::failureMessage({sys, 4}),
              std::string(wording::otherSystemCode.text) + " Диагностика: OSSystemExtensionErrorDomain (4).");
}

TEST(SystemExtensionController, ReplacementOnlyForSameOrNewerBuild) {
    const std::string id(SystemExtensionController::extensionIdentifier);
    // Replacement needs the expected identifier on both sides and two builds that read as whole
    // numbers, with the new one not lower. A sign is accepted, so +7 equals 7 and -1 is below 0.
    // Empty text, 7.1 and a leading space do not parse and lead to cancel.
    struct Case {
        ExtensionProperties existing, replacement;
        ReplacementAction expected;
    } cases[] = {
        {{id, "7"}, {id, "7"}, ReplacementAction::replace},
        {{id, "7"}, {id, "8"}, ReplacementAction::replace},
        {{id, "8"}, {id, "7"}, ReplacementAction::cancel},
        {{id, "+7"}, {id, "7"}, ReplacementAction::replace},
        {{id, "-1"}, {id, "0"}, ReplacementAction::replace},
        {{id, ""}, {id, "7"}, ReplacementAction::cancel},
        {{id, "7"}, {id, "7.1"}, ReplacementAction::cancel},
        {{id, "7"}, {id, " 7"}, ReplacementAction::cancel},
        {{"com.other", "7"}, {id, "8"}, ReplacementAction::cancel},
        {{id, "7"}, {"com.other", "8"}, ReplacementAction::cancel},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(SystemExtensionController::replacementAction(c.existing, c.replacement), c.expected)
            << c.existing.bundleVersion << " -> " << c.replacement.bundleVersion;
    }
}

}  // namespace
}  // namespace zavo::app

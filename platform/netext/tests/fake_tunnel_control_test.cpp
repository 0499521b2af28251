/*
 * Drives FakeTunnelControl through one app-like session: save a configuration, start, message,
 * stop, then a failed start, a failed removal and a lost connection. Calls hand their results to
 * callbacks, so each step queues requests, drains the io_context with run() and only then checks
 * what the callbacks stored. The steps share one fake and one id, so their order matters.
 */
#include <gtest/gtest.h>

#include <asio/io_context.hpp>

#include "zavo/netext/tunnel_control.hpp"

namespace zavo::netext {
namespace {

using control::ErrorCode;

class FakeTunnelControlTest : public ::testing::Test {
protected:
    void run() {
        // Once poll() runs out of work the context counts as stopped, and a later poll() would
        // return without running any handler until restart().
        io_.restart();
        io_.poll();
    }

    std::string add() {
        TunnelConfiguration configuration;
        configuration.enabled = true;
        std::string id;
        // std::get throws if the save answered with an error, so a bad setup cannot pass
        // unnoticed.
        fake_.save(configuration, [&](auto result) { id = std::get<TunnelConfiguration>(result).identifier; });
        run();
        return id;
    }

    asio::io_context io_;
    FakeTunnelControl fake_{io_.get_executor()};
};

TEST_F(FakeTunnelControlTest, BehavesLikeTheServiceForAnApp) {
    const auto id = add();
    std::vector<int> seen;
    fake_.subscribe([&](const control::StatusEvent& event) { seen.push_back(int(event.connection.status)); },
                    [](auto) {});
    fake_.providerMessages = [](const Bytes& data) { return std::optional(Bytes(data.rbegin(), data.rend())); };

    // Seeded with an error, so the check below passes only if the completion really ran and
    // cleared it.
    std::optional<PlatformError> startError{PlatformError{}};
    fake_.startTunnel(id, std::nullopt, [&](auto error) { startError = error; });
    std::optional<Bytes> answer;
    fake_.sendProviderMessage(id, Bytes{1, 2}, [&](auto result) { answer = std::get<std::optional<Bytes>>(result); });
    run();
    EXPECT_FALSE(startError);
    EXPECT_EQ(answer, Bytes({2, 1}));

    std::optional<ConnectionInfo> info;
    fake_.status(id, [&](auto result) { info = std::get<ConnectionInfo>(result); });
    run();
    EXPECT_EQ(info->status, VPNStatus::connected);
    EXPECT_EQ(info->connectedDate, fake_.connectedDate);

    fake_.stopTunnel(id, [](auto) {});
    run();
    // Compares the whole sequence, so a repeated, missing or reordered status event fails too.
    EXPECT_EQ(seen, (std::vector<int>{2, 3, 5, 1}));

    fake_.failNextStart = PlatformError{"ZavoVPN", 2, "x"};
    // The completion's error is ignored here; the failure is read back through
    // lastDisconnectError.
    fake_.startTunnel(id, std::nullopt, [](auto) {});
    fake_.status(id, [&](auto result) { info = std::get<ConnectionInfo>(result); });
    run();
    EXPECT_EQ(info->status, VPNStatus::disconnected);
    EXPECT_EQ(info->lastDisconnectError->code, 2);

    fake_.failNextOperation = control::makeError(ErrorCode::connectionLost);
    std::optional<PlatformError> failed;
    fake_.remove(id, [&](auto error) { failed = error; });
    run();
    EXPECT_EQ(failed->code, int64_t(ErrorCode::connectionLost));
    // The failed removal must leave the configuration in place.
    EXPECT_EQ(fake_.configurations().size(), 1u);

    bool lost = false;
    fake_.setDisconnectHandler([&] { lost = true; });
    fake_.dropConnection();
    run();
    EXPECT_TRUE(lost);
}

}  // namespace
}  // namespace zavo::netext

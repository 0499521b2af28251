/*
 * Checks how the vault listener starts: the code requirement and socket it derives from the
 * service's bundle values, and its refusal when those values are missing or wrong. The first two
 * tests build ProfileVaultListener directly and see its exceptions, while the death test goes
 * through startProfileVaultListener(), which ends the process instead. No client connects in these
 * tests.
 */
#include "zavo/vault/profile_vault_listener.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "vault_fixtures.hpp"

namespace zavo {
namespace {

using namespace vault_testing;
namespace fs = std::filesystem;

// A complete, valid description by default; an override replaces the value under its key, so a
// case can spoil one value and keep the others.
BundleInfo serviceBundle(std::map<std::string, BundleInfo::Value, std::less<>> overrides = {}) {
    std::map<std::string, BundleInfo::Value, std::less<>> values{
        {"CFBundleVersion", std::string("0.1.0")},
        {"ZavoTeamIdentifier", std::string("ABCDE12345")},
        {"ZavoMachService", std::string("ABCDE12345.com.zavovpn.ZavoMac.vault")},
    };
    for (auto& [key, value] : overrides) values[key] = value;
    return BundleInfo(values);
}

TEST(ProfileVaultListener, ListensForTheAppOnTheServiceNamesSocket) {
    ScratchDirectory scratch;
    asio::io_context io;
    ProfileVaultListener listener(io, {scratch.path() / "run", serviceBundle(), BundleInfo{}});
    EXPECT_EQ(listener.requirement(),
              "anchor apple generic and identifier \"com.zavovpn.ZavoMac\" and certificate leaf[subject.OU] = "
              "\"ABCDE12345\"");
    EXPECT_EQ(listener.socketPath(), scratch.path() / "run" / "ABCDE12345.com.zavovpn.ZavoMac.vault.sock");
    struct stat info {};
    // lstat does not follow links, so the path itself must be the socket.
    ASSERT_EQ(::lstat(listener.socketPath().c_str(), &info), 0);
    EXPECT_TRUE(S_ISSOCK(info.st_mode));
    // Anyone may knock; who is served is decided per connection.
    EXPECT_EQ(info.st_mode & 0777, 0666u);
}

TEST(ProfileVaultListener, RefusesToStartWithoutTheTeamOrServiceName) {
    ScratchDirectory scratch;
    asio::io_context io;
    // The requirement is built before the service name. The first two cases therefore fail on the
    // team identifier with the signature text, and the last two, whose team is valid, fail on the
    // service name.
    const std::vector<std::pair<BundleInfo, std::string>> cases = {
        {serviceBundle({{"ZavoTeamIdentifier", std::string("short")}}), "Не удалось проверить подпись VPN-компонента."},
        {BundleInfo({{"ZavoMachService", std::string("ABCDE12345.com.zavovpn.ZavoMac.vault")}}),
         "Не удалось проверить подпись VPN-компонента."},
        {serviceBundle({{"ZavoMachService", std::string("ABCDE12345.com.zavovpn.ZavoMac.other")}}),
         "VPN-компонент собран без команды разработчика."},
        {serviceBundle({{"ZavoMachService", std::int64_t{1}}}), "VPN-компонент собран без команды разработчика."},
    };
    for (const auto& [bundle, text] : cases) {
        try {
            ProfileVaultListener listener(io, {scratch.path() / "run", bundle, BundleInfo{}});
            ADD_FAILURE() << "started without " << text;
        } catch (const DomainError& error) {
            EXPECT_EQ(error.localizedDescription(), text);
        }
    }
    // The constructor throws before it creates the runtime directory, so a refused start leaves
    // nothing behind.
    EXPECT_FALSE(fs::exists(scratch.path() / "run"));
}

TEST(ProfileVaultListenerDeathTest, TheProcessStopsWhenItsDescriptionLacksTheKeys) {
    ScratchDirectory scratch;
    const auto bundles = scratch.path() / "bundles";
    fs::create_directory(bundles);
    std::ofstream(bundles / "com.zavovpn.ZavoMac.PacketTunnelSystem.json") << R"({"CFBundleVersion": "0.1.0"})";
    // The statement runs in a child process, so the environment change does not reach the other
    // tests. A missing program and a DomainError from the constructor both print this message
    // before aborting.
    EXPECT_DEATH(
        {
            ::setenv("ZAVO_BUNDLE_DIR", bundles.c_str(), 1);
            asio::io_context io;
            startProfileVaultListener(io, scratch.path() / "run", scratch.path() / "keychain");
        },
        "Invalid signed system extension configuration");
}

}  // namespace
}  // namespace zavo

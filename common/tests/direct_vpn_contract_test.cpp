/*
 * Pins the exact strings and error texts of the contract: profile accounts, signing requirements
 * and the service name. Refusals arrive as exceptions, which thrownText turns into comparable
 * text, so tables of bad input can be checked in loops. Account and owner are tested as inverses:
 * owner accepts only text that account would produce.
 */
#include "zavo/common/direct_vpn_contract.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace zavo {
namespace {

namespace C = DirectVPNContract;
// Already in the canonical lower-case form, so each bad identifier below can differ from it in one
// respect.
constexpr std::string_view uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

// Returns the message of the DomainError and checks its domain and code on the way, so every
// refusal tested through it is held to the same identity. If nothing is thrown, the marker text
// makes the caller's comparison fail readably. Other exception types are not caught.
std::string thrownText(const std::function<void()>& f) {
    try {
        f();
    } catch (const DomainError& error) {
        EXPECT_EQ(error.domain(), "VelkoraDirect");
        EXPECT_EQ(error.code(), 1);
        return error.localizedDescription();
    }
    return "<no error>";
}

TEST(DirectVPNContract, FailureIsTheContractDomain) {
    const auto error = C::failure("текст");
    EXPECT_EQ(error.domain(), "VelkoraDirect");
    EXPECT_EQ(error.code(), 1);
    EXPECT_EQ(error.localizedDescription(), "текст");
}

TEST(DirectVPNContract, AccountNeedsAPersonAndALowerCaseCanonicalUUID) {
    // User 500 is the lowest accepted and 499 is refused below; 4294967295 is the largest 32-bit
    // value and must print unsigned.
    EXPECT_EQ(C::account(501, uuid), "user/501/profile/0f8fad5b-d9cb-469f-a165-70867728950e");
    EXPECT_EQ(C::account(500, uuid), "user/500/profile/" + std::string(uuid));
    EXPECT_EQ(C::account(4294967295u, uuid), "user/4294967295/profile/" + std::string(uuid));
    struct Case { std::uint32_t uid; std::string identifier; };
    // Each row breaks one condition: a user number below 500, upper case even in a single digit,
    // missing dashes, braces, a wrong length, a character that is not hexadecimal, or another
    // separator.
    const std::vector<Case> bad = {
        {0, std::string(uuid)},
        {499, std::string(uuid)},
        {501, "0F8FAD5B-D9CB-469F-A165-70867728950E"},
        {501, "0f8fad5b-d9cb-469f-a165-70867728950E"},
        {501, "0f8fad5bd9cb469fa16570867728950e"},
        {501, "{0f8fad5b-d9cb-469f-a165-70867728950e}"},
        {501, "0f8fad5b-d9cb-469f-a165-70867728950"},
        {501, "0f8fad5b-d9cb-469f-a165-70867728950e0"},
        {501, "0f8fad5b-d9cb-469f-a165-70867728950g"},
        {501, "0f8fad5b-d9cb-469f-a165_70867728950e"},
        {501, "../../etc/passwd"},
        {501, ""},
    };
    for (const auto& c : bad) {
        // A bad user and a bad identifier give the same message, so the text does not tell which
        // was wrong.
        EXPECT_EQ(thrownText([&] { C::account(c.uid, c.identifier); }), "Некорректный владелец или идентификатор профиля.")
            << c.uid << " " << c.identifier;
    }
}

TEST(DirectVPNContract, OwnerReadsOnlyAccountsThatRebuildExactly) {
    const std::string good = "user/501/profile/" + std::string(uuid);
    EXPECT_EQ(C::owner(good), 501u);
    EXPECT_EQ(C::owner("user/4294967295/profile/" + std::string(uuid)), 4294967295u);

    // Two messages separate two stages: shape when the text is not a well-formed account path,
    // rules when the path is fine but the user or identifier fails the checks of account.
    const std::string shape = "Некорректная ссылка на профиль.";
    const std::string rules = "Некорректный владелец или идентификатор профиля.";
    struct Case { std::string account; std::string error; };
    // "+501" and "0501" both read as the number 501 but would not rebuild the same text, so they
    // are shape errors. 4294967296 is one past the 32-bit range. "user/501/profile" lacks a
    // component, while a trailing slash supplies an empty identifier and so fails under rules.
    const std::vector<Case> cases = {
        {good + "/extra", shape},
        {"/" + good, shape},
        {"users/501/profile/" + std::string(uuid), shape},
        {"user/501/profiles/" + std::string(uuid), shape},
        {"user/+501/profile/" + std::string(uuid), shape},
        {"user/0501/profile/" + std::string(uuid), shape},
        {"user/-501/profile/" + std::string(uuid), shape},
        {"user//profile/" + std::string(uuid), shape},
        {"user/ 501/profile/" + std::string(uuid), shape},
        {"user/4294967296/profile/" + std::string(uuid), shape},
        {"user/501/profile", shape},
        {"", shape},
        {"user/499/profile/" + std::string(uuid), rules},
        {"user/0/profile/" + std::string(uuid), rules},
        {"user/501/profile/0F8FAD5B-D9CB-469F-A165-70867728950E", rules},
        {"user/501/profile/not-a-uuid", rules},
        {"user/501/profile/", rules},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(thrownText([&] { C::owner(c.account); }), c.error) << c.account;
    }
}

// Bundle values reach the contract as texts; a value that is missing or not
// text (the bundle reads both as nothing) is std::nullopt.
using Text = std::optional<std::string>;

TEST(DirectVPNContract, RequirementNamesTheIdentifierAndTheTeam) {
    const Text team = "ABCDE12345";
    // Both accepted identifiers are compared with the full requirement string, since every quote
    // and space in it matters.
    EXPECT_EQ(C::requirement("com.zavovpn.ZavoMac", team),
              "anchor apple generic and identifier \"com.zavovpn.ZavoMac\" and certificate leaf[subject.OU] = \"ABCDE12345\"");
    EXPECT_EQ(C::requirement("com.zavovpn.ZavoMac.PacketTunnelSystem", team),
              "anchor apple generic and identifier \"com.zavovpn.ZavoMac.PacketTunnelSystem\" and certificate "
              "leaf[subject.OU] = \"ABCDE12345\"");

    const std::string failed = "Не удалось проверить подпись VPN-компонента.";
    // This identifier is a prefix of an accepted one and extends the other, so only a whole match
    // will do.
    EXPECT_EQ(thrownText([&] { C::requirement("com.zavovpn.ZavoMac.PacketTunnel", team); }), failed);
    EXPECT_EQ(thrownText([&] { C::requirement("", team); }), failed);
    // A team is ten upper-case letters or digits. The entry with a quote would end the quoted team
    // early in the requirement, and the one with a line break catches a pattern that tolerates a
    // final newline.
    const std::vector<Text> badTeams = {
        "abcde12345",   "ABCDE1234", "ABCDE123456",  "ABCDE 2345",
        "ABCDE12345\n", "",          "ABCDE12345\"", std::nullopt,
    };
    for (const auto& bad : badTeams) {
        EXPECT_EQ(thrownText([&] { C::requirement("com.zavovpn.ZavoMac", bad); }), failed)
            << bad.value_or("<none>");
    }
}

TEST(DirectVPNContract, ServiceNameIsTheTeamFollowedByTheFixedSuffix) {
    EXPECT_EQ(C::serviceName(Text("ABCDE12345.com.zavovpn.ZavoMac.vault")),
              "ABCDE12345.com.zavovpn.ZavoMac.vault");
    // The "x" and "/" rows replace the dot after the team, which a pattern treating the dot as a
    // wildcard would let through. Others vary the team's case or length or add text at either end;
    // a missing value gives the same message.
    const std::vector<Text> bad = {
        "abcde12345.com.zavovpn.ZavoMac.vault",    "ABCDE1234.com.zavovpn.ZavoMac.vault",
        "ABCDE12345.com.zavovpn.ZavoMac.vaults",   "ABCDE12345xcom.zavovpn.ZavoMac.vault",
        "ABCDE12345.com.zavovpn.ZavoMac.vault\n", "../../ABCDE12345.com.zavovpn.ZavoMac.vault",
        "ABCDE12345/com.zavovpn.ZavoMac.vault",    "",
        std::nullopt,
    };
    for (const auto& value : bad) {
        EXPECT_EQ(thrownText([&] { C::serviceName(value); }),
                  "VPN-компонент собран без команды разработчика.")
            << value.value_or("<none>");
    }
}

}  // namespace
}  // namespace zavo

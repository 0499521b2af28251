// Every user-visible text of this kit, exactly as the app shows it.
#include <gtest/gtest.h>

#include <string>

#include "zavo/profile_import/awg_profile_import_error.hpp"
#include "zavo/profile_import/mac_profile_validator.hpp"

namespace zavo {
namespace {

// Compares whole sentences, so a change to wording or punctuation fails here. Section and key
// names must appear just as they were passed in.
TEST(ProfileImportErrorTexts, AreFixed) {
    using E = AWGProfileImportError;
    // Building the table copies each error, so the texts are read from copies rather than from the
    // object the factory returned.
    const std::pair<E, const char*> cases[] = {
        {E::missingSection("Interface"), "Missing [Interface] section."},
        {E::missingSection("Peer"), "Missing [Peer] section."},
        {E::invalidLine("expected section"), "Invalid configuration syntax (expected section)."},
        {E::invalidLine("expected key=value"), "Invalid configuration syntax (expected key=value)."},
        {E::unsupportedKey("Interface", "Foo"), "Unsupported Interface key: Foo"},
        {E::unsupportedKey("Peer", "Jc"), "Unsupported Peer key: Jc"},
        {E::missingRequiredValue("Interface", "PrivateKey"), "Missing required Interface value: PrivateKey"},
        {E::missingRequiredValue("Peer", "Endpoint"), "Missing required Peer value: Endpoint"},
        {E::invalidKeyMaterial("PrivateKey"), "Invalid base64 key material in PrivateKey."},
        {E::invalidKeyMaterial("HeaderProtectionKey"), "Invalid base64 key material in HeaderProtectionKey."},
        {E::emptyPayload(), "QR code is empty."},
        {E::unsupportedAmneziaVPNBundle(),
         "This QR contains an AmneziaVPN vpn:// bundle. Export the profile in native AmneziaWG format and scan that "
         "QR code."},
        {E::unsupportedPayload(), "The QR code does not contain a native AmneziaWG/WireGuard configuration."},
        {E::ambiguousConfiguration(), "Duplicate field or section in VPN profile."},
        {E::payloadTooLarge(), "VPN profile exceeds the 256 KiB limit."},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.errorDescription(), text);
        // what() returns a C string, and EXPECT_EQ on two of those would compare addresses instead
        // of characters.
        EXPECT_STREQ(error.what(), text);
    }

    // This error takes no arguments, so one text has to name the conditions together: one server,
    // an IPv4 interface address, a DNS server, AllowedIPs and an Endpoint with a port.
    const MacProfileError mac = MacProfileError::unsupportedProfile();
    const char* macText =
        "Нужен профиль AmneziaWG с одним сервером, IPv4-адресом интерфейса, DNS-сервером, AllowedIPs и Endpoint с "
        "портом.";
    EXPECT_EQ(mac.errorDescription(), macText);
    EXPECT_STREQ(mac.what(), macText);
}

// The parser tests compare thrown errors with expected ones, so an equality that ignored a field
// would let wrong errors pass there.
TEST(ProfileImportErrorTexts, EqualityCoversCaseAndPayload) {
    using E = AWGProfileImportError;
    EXPECT_EQ(E::unsupportedKey("Peer", "Jc"), E::unsupportedKey("Peer", "Jc"));
    // Names inside an error compare case-sensitively, unlike keys in a profile, because they are
    // shown as the user wrote them.
    EXPECT_NE(E::unsupportedKey("Peer", "Jc"), E::unsupportedKey("Peer", "jc"));
    EXPECT_NE(E::unsupportedKey("Peer", "Jc"), E::unsupportedKey("Interface", "Jc"));
    EXPECT_NE(E::missingSection("Peer"), E::missingSection("Interface"));
    // Both hold the same two strings, so only the kind of error can tell them apart.
    EXPECT_NE(E::unsupportedKey("Peer", "Jc"), E::missingRequiredValue("Peer", "Jc"));
    // The accessors return the arguments in the order the factory took them: section first, then
    // key.
    EXPECT_EQ(E::missingRequiredValue("Peer", "Endpoint").section(), "Peer");
    EXPECT_EQ(E::missingRequiredValue("Peer", "Endpoint").key(), "Endpoint");
    EXPECT_EQ(E::invalidLine("expected section").reason(), "expected section");
}

}  // namespace
}  // namespace zavo

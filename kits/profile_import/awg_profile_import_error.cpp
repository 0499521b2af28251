/*
 * Builds the errors that refuse a profile, each with its kind and a finished English message.
 * Factories with arguments first compose the message from them and then move them into the fields
 * that the accessors and the equality operator read. Factories without arguments set only the kind
 * and the text.
 */
#include "zavo/profile_import/awg_profile_import_error.hpp"

namespace zavo {

AWGProfileImportError AWGProfileImportError::missingSection(std::string name) {
    AWGProfileImportError error(Case::missingSection);
    // The text has to be built before the move below, which leaves name unspecified. "Peer" gives
    // "Missing [Peer] section."
    error.describe("Missing [" + name + "] section.");
    error.name_ = std::move(name);
    return error;
}

AWGProfileImportError AWGProfileImportError::invalidLine(std::string reason) {
    AWGProfileImportError error(Case::invalidLine);
    // The reason is a fragment that ends up in parentheses: "Invalid configuration syntax
    // (expected section)."
    error.describe("Invalid configuration syntax (" + reason + ").");
    error.reason_ = std::move(reason);
    return error;
}

AWGProfileImportError AWGProfileImportError::unsupportedKey(std::string section, std::string key) {
    AWGProfileImportError error(Case::unsupportedKey);
    // The parser passes the key as the user spelled it, not the lower-case lookup form, so it can
    // be found again in the profile.
    error.describe("Unsupported " + section + " key: " + key);
    error.section_ = std::move(section);
    error.key_ = std::move(key);
    return error;
}

AWGProfileImportError AWGProfileImportError::missingRequiredValue(std::string section, std::string key) {
    AWGProfileImportError error(Case::missingRequiredValue);
    error.describe("Missing required " + section + " value: " + key);
    error.section_ = std::move(section);
    error.key_ = std::move(key);
    return error;
}

AWGProfileImportError AWGProfileImportError::invalidKeyMaterial(std::string name) {
    AWGProfileImportError error(Case::invalidKeyMaterial);
    // Names the field, such as "PrivateKey". The refused value is not passed in, so key material
    // stays out of the message.
    error.describe("Invalid base64 key material in " + name + ".");
    error.name_ = std::move(name);
    return error;
}

AWGProfileImportError AWGProfileImportError::emptyPayload() {
    // describe returns a reference to the temporary, and the return by value copies it before the
    // temporary ends.
    return AWGProfileImportError(Case::emptyPayload).describe("QR code is empty.");
}

AWGProfileImportError AWGProfileImportError::unsupportedAmneziaVPNBundle() {
    return AWGProfileImportError(Case::unsupportedAmneziaVPNBundle)
        .describe(
            "This QR contains an AmneziaVPN vpn:// bundle. Export the profile in native AmneziaWG format and scan "
            "that QR code.");
}

AWGProfileImportError AWGProfileImportError::unsupportedPayload() {
    return AWGProfileImportError(Case::unsupportedPayload)
        .describe("The QR code does not contain a native AmneziaWG/WireGuard configuration.");
}

AWGProfileImportError AWGProfileImportError::ambiguousConfiguration() {
    return AWGProfileImportError(Case::ambiguousConfiguration).describe("Duplicate field or section in VPN profile.");
}

AWGProfileImportError AWGProfileImportError::payloadTooLarge() {
    // The limit is written out here and matches maximumProfileBytes (262,144 = 256 * 1024), so the
    // two have to change together.
    return AWGProfileImportError(Case::payloadTooLarge).describe("VPN profile exceeds the 256 KiB limit.");
}

}  // namespace zavo

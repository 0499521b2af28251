/*
 * Builds and checks the strings that tie a vault entry to its owner and a peer to its code
 * signature: account names, signing requirements and the service name. Refused input is thrown as
 * a DomainError from failure, with one shared domain and code, so only the message tells the cases
 * apart.
 */
#include "zavo/common/direct_vpn_contract.hpp"

#include <limits>

#include "zavo/common/text.hpp"

namespace zavo::DirectVPNContract {

namespace {

constexpr std::string_view serviceSuffix = ".com.zavovpn.ZavoMac.vault";

bool isHexLower(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); }

}  // namespace

DomainError failure(std::string_view message) {
    return DomainError(std::string(errorDomain), errorCode, std::string(message));
}

// Uppercase digits are refused, so an identifier has one spelling and account names can be
// compared byte by byte.
bool isCanonicalLowercaseUUID(std::string_view text) {
    if (text.size() != 36) {
        return false;
    }
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        if (hyphen ? text[i] != '-' : !isHexLower(text[i])) {
            return false;
        }
    }
    return true;
}

bool isTeamIdentifier(std::string_view text) {
    if (text.size() != 10) {
        return false;
    }
    for (const char c : text) {
        if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
            return false;
        }
    }
    return true;
}

std::string account(std::uint32_t uid, std::string_view identifier) {
    if (uid < minimumUID || !isCanonicalLowercaseUUID(identifier)) {
        throw failure(text::invalidOwnerOrIdentifier);
    }
    std::string out = "user/";
    out.append(std::to_string(uid)).append("/profile/").append(identifier);
    return out;
}

// The inverse of account: returns the uid from "user/<uid>/profile/<uuid>".
std::uint32_t owner(std::string_view accountText) {
    const auto parts = zavo::text::split(accountText, '/');
    if (parts.size() != 4 || parts[0] != "user" || parts[2] != "profile" || parts[1].empty()) {
        throw failure(text::invalidAccount);
    }
    const auto uid = zavo::text::parseUnsignedDecimal(parts[1]);
    // Checked before narrowing: 4294967296 would otherwise turn into uid 0.
    if (!uid || *uid > std::numeric_limits<std::uint32_t>::max()) {
        throw failure(text::invalidAccount);
    }
    // Rebuilding applies the minimum uid and the UUID check again, with account throwing its own
    // message. The comparison then refuses any other spelling of the same number, such as one with
    // leading zeros.
    const auto rebuilt = account(static_cast<std::uint32_t>(*uid), parts[3]);
    if (rebuilt != accountText) {
        throw failure(text::invalidAccount);
    }
    return static_cast<std::uint32_t>(*uid);
}

// Both values are placed inside quotes in the requirement. One must equal a known identifier and
// the other is ten capitals or digits, so neither can close the quote and change the expression.
std::string requirement(std::string_view identifier, const std::optional<std::string>& team) {
    if (identifier != appIdentifier && identifier != extensionIdentifier) {
        throw failure(text::signatureCheckFailed);
    }
    if (!team || !isTeamIdentifier(*team)) {
        throw failure(text::signatureCheckFailed);
    }
    std::string out = "anchor apple generic and identifier \"";
    out.append(identifier).append("\" and certificate leaf[subject.OU] = \"").append(*team).append("\"");
    return out;
}

std::string serviceName(const std::optional<std::string>& name) {
    // The exact size is tested first, so the substr calls below cannot start past the end.
    if (!name || name->size() != 10 + serviceSuffix.size() ||
        !isTeamIdentifier(std::string_view(*name).substr(0, 10)) ||
        std::string_view(*name).substr(10) != serviceSuffix) {
        throw failure(text::noTeam);
    }
    return *name;
}

}  // namespace zavo::DirectVPNContract

/*
 * Carries out one decoded vault request on behalf of one uid. handle() picks the operation by
 * selector, and store() and remove() catch whatever is thrown beneath them and answer with one
 * fixed failure text each. The uid comes from the session, not from the request, so it decides
 * whose accounts can be written or removed.
 */
#include "zavo/vault/profile_vault_session.hpp"

#include "zavo/profile_import/awg_quick_configuration.hpp"
#include "zavo/profile_import/mac_profile_validator.hpp"
#include "zavo/vault/system_profile_vault.hpp"

namespace zavo {

using DirectProfileVault::Reply;
using DirectProfileVault::Request;
using DirectProfileVault::Selector;

Reply ProfileVaultSession::handle(const Request& request) const {
    switch (request.selector) {
    case Selector::version:
        return version();
    case Selector::store:
        return store(request.arguments.at(0), request.arguments.at(1));
    case Selector::remove:
        return remove(request.arguments.at(0));
    }
    return Reply{};
}

Reply ProfileVaultSession::version() const {
    return Reply{version_, std::nullopt};
}

Reply ProfileVaultSession::store(std::string_view profile, std::string_view identifier) const {
    // The caller learns only that storing failed: parser, validator and
    // store details stay here.
    try {
        if (profile.size() > maximumProfileBytes) {
            throw DirectVPNContract::failure(storeFailureText);
        }
        // What gets saved is the parser's rawConfiguration, not the caller's bytes, and only once
        // size, syntax, validation and account have all passed.
        const auto parsed = AWGQuickConfigParser::parse(profile);
        MacProfileValidator::validate(parsed);
        const auto account = DirectVPNContract::account(uid_, identifier);
        SystemProfileVault::save(parsed.rawConfiguration, account);
        return Reply{account, std::nullopt};
    } catch (...) {
        return Reply{std::nullopt, DirectVPNContract::failure(storeFailureText)};
    }
}

Reply ProfileVaultSession::remove(std::string_view account) const {
    try {
        SystemProfileVault::remove(account, uid_);
        // Also the answer for an account that was never stored.
        return Reply{};
    } catch (...) {
        return Reply{std::nullopt, DirectVPNContract::failure(removeFailureText)};
    }
}

}  // namespace zavo

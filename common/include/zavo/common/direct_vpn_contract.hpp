// What the app and the service agree on about the profile vault: its service
// name, the account texts that name stored profiles, the code requirement
// each side puts on the other, and the errors that cross between them.
// Compiled into both deliverables. Values from a bundle description come in
// as plain texts (read by the caller with the keys below), so the contract
// knows nothing of how a deliverable finds its description.
#pragma once

#include <cstdint>
#include <exception>
#include <optional>
#include <string>
#include <string_view>

namespace zavo {

// An error as it crosses to the other deliverable or to the platform: a
// domain, a small code and the text shown to the user.
class DomainError : public std::exception {
public:
    DomainError(std::string domain, std::int64_t code, std::string localizedDescription)
        : domain_(std::move(domain)), code_(code), localizedDescription_(std::move(localizedDescription)) {}

    const std::string& domain() const { return domain_; }
    std::int64_t code() const { return code_; }
    const std::string& localizedDescription() const { return localizedDescription_; }
    const char* what() const noexcept override { return localizedDescription_.c_str(); }

    friend bool operator==(const DomainError& a, const DomainError& b) {
        return a.domain_ == b.domain_ && a.code_ == b.code_ && a.localizedDescription_ == b.localizedDescription_;
    }

private:
    std::string domain_;
    std::int64_t code_;
    std::string localizedDescription_;
};

namespace DirectVPNContract {

inline constexpr std::string_view errorDomain = "VelkoraDirect";
inline constexpr std::int64_t errorCode = 1;

inline constexpr std::string_view appIdentifier = "com.zavovpn.ZavoMac";
inline constexpr std::string_view extensionIdentifier = "com.zavovpn.ZavoMac.PacketTunnelSystem";
inline constexpr std::string_view teamIdentifierKey = "ZavoTeamIdentifier";
inline constexpr std::string_view machServiceKey = "ZavoMachService";
inline constexpr std::string_view bundleVersionKey = "CFBundleVersion";

// Accounts belong to people, never to system or service users.
inline constexpr std::uint32_t minimumUID = 500;

namespace text {
inline constexpr std::string_view invalidOwnerOrIdentifier = "Некорректный владелец или идентификатор профиля.";
inline constexpr std::string_view invalidAccount = "Некорректная ссылка на профиль.";
inline constexpr std::string_view signatureCheckFailed = "Не удалось проверить подпись VPN-компонента.";
inline constexpr std::string_view noTeam = "VPN-компонент собран без команды разработчика.";
}  // namespace text

// An error of domain "VelkoraDirect", code 1, showing `message`.
DomainError failure(std::string_view message);

// True for exactly the lower-case canonical text of a UUID (8-4-4-4-12 hex).
bool isCanonicalLowercaseUUID(std::string_view text);

// "user/<uid>/profile/<identifier>". Throws failure(invalidOwnerOrIdentifier)
// for a uid below 500 or an identifier that is not a lower-case canonical UUID.
std::string account(std::uint32_t uid, std::string_view identifier);

// The owner's uid of a valid account. A text of the wrong shape throws
// failure(invalidAccount); a well-shaped one whose parts break the rules of
// account() throws that error.
std::uint32_t owner(std::string_view account);

// The code requirement naming `identifier` (the app or the service) and the
// team (the bundle's teamIdentifierKey text; nothing when it is missing or not
// text). Throws failure(signatureCheckFailed) for another identifier or a
// missing or malformed team.
std::string requirement(std::string_view identifier, const std::optional<std::string>& teamIdentifier);

// The vault service name (the bundle's machServiceKey text; nothing when it
// is missing or not text). Throws failure(noTeam) when missing or malformed.
std::string serviceName(const std::optional<std::string>& machService);

// The team identifier form: ten characters A-Z or 0-9.
bool isTeamIdentifier(std::string_view text);

}  // namespace DirectVPNContract

}  // namespace zavo

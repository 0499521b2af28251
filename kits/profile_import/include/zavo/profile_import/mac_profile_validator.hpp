// The check whether a parsed profile is one this edition can run: one server,
// an IPv4 interface address, a usable DNS server, allowed IPs, an endpoint
// with a port and sane numbers. The app runs it after parsing; the extension
// runs it again before storing a profile and before building a tunnel.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zavo/profile_import/awg_quick_configuration.hpp"

namespace zavo {

class MacProfileError : public std::exception {
public:
    enum class Case { unsupportedProfile };

    static MacProfileError unsupportedProfile() { return MacProfileError(Case::unsupportedProfile); }

    explicit MacProfileError(Case kind) : kind_(kind) {}

    Case kind() const { return kind_; }
    std::string errorDescription() const;
    const char* what() const noexcept override;

    friend bool operator==(const MacProfileError& a, const MacProfileError& b) { return a.kind_ == b.kind_; }

private:
    Case kind_;
};

namespace MacProfileValidator {

inline constexpr int minimumMTU = 1280;
inline constexpr int maximumMTU = 9000;

// A profile's MTU text as a number: a decimal integer (a sign allowed) from
// minimumMTU to maximumMTU; nothing otherwise. The import check and the
// tunnel's settings both read it this way, so a profile that imports starts.
std::optional<int> mtu(std::string_view text);

// Returns on success. Throws MacProfileError, or the CIDR parser's
// RouteValidationError unchanged when an interface address or an allowed-IPs
// entry is not CIDR text.
void validate(const AWGQuickConfiguration& configuration);

// A comma-separated value as a list: pieces trimmed, empty pieces dropped,
// order kept; an absent value is an empty list.
std::vector<std::string> list(const AWGQuickConfiguration::Section& section, const std::string& key);

}  // namespace MacProfileValidator

}  // namespace zavo

template <>
struct std::hash<zavo::MacProfileError> {
    std::size_t operator()(const zavo::MacProfileError& error) const noexcept {
        return std::hash<int>{}(static_cast<int>(error.kind()));
    }
};

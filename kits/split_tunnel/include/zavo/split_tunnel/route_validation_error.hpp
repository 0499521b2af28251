// The one error of the split-tunnel rules. Its descriptions are shown to the
// user verbatim, so they are fixed Russian texts.
#pragma once

#include <cstddef>
#include <exception>
#include <functional>
#include <string>

namespace zavo {

// Carries a kind and a text. The kind is the identity: equality and the hash look at it alone, so
// the wording can change without affecting either.
class RouteValidationError : public std::exception {
public:
    enum class Case { invalidCIDR, emptySelection, tooManyRoutes };

    static RouteValidationError invalidCIDR() { return RouteValidationError(Case::invalidCIDR); }
    static RouteValidationError emptySelection() { return RouteValidationError(Case::emptySelection); }
    static RouteValidationError tooManyRoutes() { return RouteValidationError(Case::tooManyRoutes); }

    explicit RouteValidationError(Case kind);

    Case kind() const { return kind_; }
    std::string errorDescription() const { return description_; }
    // The pointer refers to this object's own string, so it is valid only while the error lives;
    // errorDescription returns an independent copy.
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const RouteValidationError& a, const RouteValidationError& b) { return a.kind_ == b.kind_; }

private:
    Case kind_;
    std::string description_;
};

}  // namespace zavo

template <>
struct std::hash<zavo::RouteValidationError> {
    std::size_t operator()(const zavo::RouteValidationError& error) const noexcept {
        // Hashes just what operator== compares, which keeps equal errors on equal hashes, as
        // unordered containers require.
        return std::hash<int>{}(static_cast<int>(error.kind()));
    }
};

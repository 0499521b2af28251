// Failures of the DNS service and the synthetic-address registry. None of
// them reaches the user: they decide between the next server, a server
// failure answer and a dropped flow. They travel as values (the packet path
// does not throw), wrapped in Result.
#pragma once

#include <exception>
#include <string>
#include <utility>
#include <variant>

namespace zavo::engine {

class DNSError : public std::exception {
public:
    enum class Case {
        invalidResponseLength,  // "invalid DNS response length"
        responseMismatch,       // "DNS response does not match query"
        capacityExceeded,       // "DNS mapping capacity exceeded; reconnect application"
        expiredMapping,         // "expired DNS mapping"
        transport,              // a dial or I/O failure; its text is the payload
    };

    static DNSError invalidResponseLength() { return DNSError(Case::invalidResponseLength, {}); }
    static DNSError responseMismatch() { return DNSError(Case::responseMismatch, {}); }
    static DNSError capacityExceeded() { return DNSError(Case::capacityExceeded, {}); }
    static DNSError expiredMapping() { return DNSError(Case::expiredMapping, {}); }
    static DNSError transport(std::string message) { return DNSError(Case::transport, std::move(message)); }

    Case kind() const { return kind_; }
    // Only set for `transport`.
    const std::string& message() const { return message_; }
    std::string errorDescription() const { return text_; }
    const char* what() const noexcept override { return text_.c_str(); }

    friend bool operator==(const DNSError& a, const DNSError& b) {
        return a.kind_ == b.kind_ && a.message_ == b.message_;
    }

private:
    DNSError(Case kind, std::string message);

    Case kind_;
    std::string message_;
    std::string text_;
};

// A value or the DNSError that prevented it.
template <typename T>
class Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}       // NOLINT: implicit by design
    Result(DNSError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit by design

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const T& operator*() const& { return value(); }
    const T* operator->() const { return &std::get<0>(state_); }
    const DNSError& error() const { return std::get<1>(state_); }

private:
    std::variant<T, DNSError> state_;
};

}  // namespace zavo::engine

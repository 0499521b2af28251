/*
 * Turns each failure kind into its display text once, at construction, so what() can return a
 * pointer to a stored string. Only a transport failure shows the caller's message; the other kinds
 * have fixed wording.
 */
#include "zavo/engine/dns_error.hpp"

namespace zavo::engine {

namespace {

std::string describe(DNSError::Case kind, const std::string& message) {
    switch (kind) {
        case DNSError::Case::invalidResponseLength:
            return "invalid DNS response length";
        case DNSError::Case::responseMismatch:
            return "DNS response does not match query";
        case DNSError::Case::capacityExceeded:
            return "DNS mapping capacity exceeded; reconnect application";
        case DNSError::Case::expiredMapping:
            return "expired DNS mapping";
        case DNSError::Case::transport:
            return message;
    }
    return message;
}

}  // namespace

// text_ is built from message_, so it relies on message_ being declared, and therefore
// initialised, first.
DNSError::DNSError(Case kind, std::string message)
    : kind_(kind), message_(std::move(message)), text_(describe(kind_, message_)) {}

}  // namespace zavo::engine

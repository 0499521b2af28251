/*
 * Gives the adapters' Errc values a std::error_category, so they travel as ordinary
 * std::error_code. make_error_code pairs an Errc number with the one category object, and that
 * object turns the number back into text when message() is called.
 */
#include <string>

#include "zavo/netstack/asio/adapters.hpp"

namespace zavo::netstack {

namespace {

class NetstackCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "netstack"; }
    std::string message(int value) const override {
        switch (static_cast<Errc>(value)) {
            case Errc::endOfStream: return "end of stream";
            case Errc::deadlineExceeded: return "deadline exceeded";
            case Errc::closed: return "connection closed";
            case Errc::connectionReset: return "connection reset by peer";
            case Errc::connectionRefused: return "connection refused";
            case Errc::connectionTimedOut: return "connection timed out";
            case Errc::aborted: return "connection aborted";
            case Errc::writeClosed: return "write side closed";
            case Errc::messageTooLong: return "message too long";
            case Errc::noRoute: return "no route to host";
            case Errc::sendFailed: return "send failed";
        }
        // Reached by a number outside Errc, such as 0, since Errc starts at 1.
        return "unknown netstack error";
    }
};

}  // namespace

const std::error_category& errorCategory() {
    // Categories compare by address, so every code must point at this single instance.
    static const NetstackCategory category;
    return category;
}

std::error_code make_error_code(Errc e) { return {static_cast<int>(e), errorCategory()}; }

}  // namespace zavo::netstack

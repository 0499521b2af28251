// The routing adapter's errors, with the descriptions the provider's caller
// may show. Builders throw them as exceptions; the adapter passes them to its
// start completion as values.
#pragma once

#include <exception>
#include <string>

namespace zavo {

// Holds one failure as a case, a text and a ready description, so it can be thrown by a builder or
// carried as a value inside an AdapterStartError. New errors come from the static factories, as
// the constructor taking a case is private. The factories also fix which cases have a text:
// invalidKey, missingTunnelDescriptor, noPhysicalNetwork and stopped leave the payload empty.
class NativeRoutingError : public std::exception {
public:
    enum class Case {
        invalidAddress,
        invalidMTU,
        invalidEndpoint,
        native,
        invalidKey,
        missingTunnelDescriptor,
        noPhysicalNetwork,
        stopped,
    };

    static NativeRoutingError invalidAddress(std::string text) { return {Case::invalidAddress, std::move(text)}; }
    static NativeRoutingError invalidMTU(std::string text) { return {Case::invalidMTU, std::move(text)}; }
    static NativeRoutingError invalidEndpoint(std::string text) { return {Case::invalidEndpoint, std::move(text)}; }
    static NativeRoutingError native(std::string text) { return {Case::native, std::move(text)}; }
    static NativeRoutingError invalidKey() { return {Case::invalidKey, {}}; }
    static NativeRoutingError missingTunnelDescriptor() { return {Case::missingTunnelDescriptor, {}}; }
    static NativeRoutingError noPhysicalNetwork() { return {Case::noPhysicalNetwork, {}}; }
    static NativeRoutingError stopped() { return {Case::stopped, {}}; }

    Case kind() const { return kind_; }
    const std::string& payload() const { return payload_; }
    const std::string& errorDescription() const { return description_; }
    // The pointer leads into description_, so it must not be used after this object is gone or has
    // been assigned to.
    const char* what() const noexcept override { return description_.c_str(); }

    // Compares case and text only: native("a") differs from native("b"), while two stopped()
    // values are equal.
    friend bool operator==(const NativeRoutingError& a, const NativeRoutingError& b) {
        return a.kind_ == b.kind_ && a.payload_ == b.payload_;
    }

private:
    NativeRoutingError(Case kind, std::string payload);

    Case kind_;
    std::string payload_;
    std::string description_;
};

}  // namespace zavo

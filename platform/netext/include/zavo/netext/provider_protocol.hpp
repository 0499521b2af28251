// The tunnel provider protocol of a stored tunnel configuration: which provider
// runs it, the server shown to the user, and the provider dictionary whose
// values keep their property-list type (integer, text, binary data, ...).
// "2" as text and 2 as an integer are different values on purpose: readers of
// the dictionary check types, not just contents.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zavo::netext {

using Bytes = std::vector<uint8_t>;

class ProviderValue {
public:
    enum class Type { integer, text, data, boolean, real };

    static ProviderValue integer(int64_t v) { return ProviderValue(Storage(std::in_place_index<0>, v)); }
    static ProviderValue text(std::string v) { return ProviderValue(Storage(std::in_place_index<1>, std::move(v))); }
    static ProviderValue data(Bytes v) { return ProviderValue(Storage(std::in_place_index<2>, std::move(v))); }
    static ProviderValue boolean(bool v) { return ProviderValue(Storage(std::in_place_index<3>, v)); }
    static ProviderValue real(double v) { return ProviderValue(Storage(std::in_place_index<4>, v)); }

    Type type() const { return static_cast<Type>(storage_.index()); }

    // Typed accessors: nothing when the value holds another type.
    std::optional<int64_t> asInteger() const { return get<0>(); }
    std::optional<std::string> asText() const { return get<1>(); }
    std::optional<Bytes> asData() const { return get<2>(); }
    std::optional<bool> asBoolean() const { return get<3>(); }
    std::optional<double> asReal() const { return get<4>(); }

    friend bool operator==(const ProviderValue&, const ProviderValue&) = default;

private:
    using Storage = std::variant<int64_t, std::string, Bytes, bool, double>;
    explicit ProviderValue(Storage s) : storage_(std::move(s)) {}

    template <std::size_t I>
    std::optional<std::variant_alternative_t<I, Storage>> get() const {
        if (storage_.index() != I) return std::nullopt;
        return std::get<I>(storage_);
    }

    Storage storage_;
};

using ProviderDictionary = std::map<std::string, ProviderValue>;

struct TunnelProviderProtocol {
    std::string providerBundleIdentifier;
    std::string serverAddress;
    bool disconnectOnSleep = false;
    std::optional<ProviderDictionary> providerConfiguration;

    friend bool operator==(const TunnelProviderProtocol&, const TunnelProviderProtocol&) = default;
};

}  // namespace zavo::netext

// The routing catalog: built-in services with their names and networks, the
// names that always go direct, and the snapshot of Russian networks. The data
// ships as JSON files in the resource folder "ZavoMacCore_RoutingKit.bundle";
// the policy compiler and the routing screen read it through this namespace.
//
// Files are read and decoded on every call (no cache), so any thread may call
// anything here. Decoding is strict about shape (every key present, every value
// of its JSON type) and checks nothing else: strings are not validated as
// domains or networks, order and duplicates are kept, unknown keys ignored.
#pragma once

#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace zavo {

struct RoutingService {
    std::string id;
    std::string title;
    std::vector<std::string> domains;       // the name and every name below it
    std::vector<std::string> exactDomains;  // only the name itself
    std::vector<std::string> patterns;      // RE2 patterns, searched unanchored
    std::vector<std::string> cidrs;

    friend bool operator==(const RoutingService&, const RoutingService&) = default;
};

// The "services" resource.
struct RoutingCatalogDocument {
    std::vector<std::string> directDomains;
    std::vector<RoutingService> services;  // in the order the routing screen shows them

    std::string encodeJSON() const;

    friend bool operator==(const RoutingCatalogDocument&, const RoutingCatalogDocument&) = default;
};

// The "ru-networks" resource. Only `cidrs` feeds the policy; the rest is
// provenance carried as it is.
struct RoutingNetworkSnapshot {
    std::string source;        // JSON key "source"
    std::string retrieved;     // "retrieved"
    std::string dataTime;      // "data_time"
    std::string sourceSHA256;  // "source_sha256"
    std::vector<std::string> cidrs;

    std::string encodeJSON() const;

    friend bool operator==(const RoutingNetworkSnapshot&, const RoutingNetworkSnapshot&) = default;
};

class RoutingCatalogError : public std::exception {
public:
    enum class Case { missingResource, invalidResource };

    static RoutingCatalogError missingResource(std::string name);
    static RoutingCatalogError invalidResource(std::string name);

    Case kind() const { return kind_; }
    // The resource name: "services", "ru-networks" or "generated-policy".
    const std::string& name() const { return name_; }
    std::string errorDescription() const { return description_; }
    const char* what() const noexcept override { return description_.c_str(); }

    friend bool operator==(const RoutingCatalogError& a, const RoutingCatalogError& b) {
        return a.kind_ == b.kind_ && a.name_ == b.name_;
    }

private:
    RoutingCatalogError(Case kind, std::string name);

    Case kind_;
    std::string name_;
    std::string description_;
};

namespace RoutingCatalog {

inline constexpr std::string_view resourceFolderName = "ZavoMacCore_RoutingKit.bundle";
inline constexpr std::string_view servicesResource = "services";
inline constexpr std::string_view russianNetworksResource = "ru-networks";

// The process's resource folder, located once on first use; the process stops
// with a message naming the folder when it is nowhere to be found.
const std::filesystem::path& resourceFolder();

// Throw RoutingCatalogError: missingResource when the file is absent,
// invalidResource when it cannot be read or decoded.
RoutingCatalogDocument load();
std::vector<RoutingService> serviceInfos();
RoutingNetworkSnapshot russianNetworks();

// The same, from an explicit resource folder instead of the process's one.
RoutingCatalogDocument load(const std::filesystem::path& folder);
std::vector<RoutingService> serviceInfos(const std::filesystem::path& folder);
RoutingNetworkSnapshot russianNetworks(const std::filesystem::path& folder);

// The decoders behind the loaders, for any bytes; a document that does not
// decode throws invalidResource("services") or invalidResource("ru-networks").
RoutingCatalogDocument decodeCatalogDocument(std::string_view json);
RoutingNetworkSnapshot decodeNetworkSnapshot(std::string_view json);

}  // namespace RoutingCatalog

}  // namespace zavo

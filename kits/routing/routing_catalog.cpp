/*
 * Loads the two JSON resources from a folder and turns them into plain structs. readResource
 * fetches the bytes, then decodeDocument parses them and runs a decoder for that resource; the
 * small member helpers throw ShapeError on a wrong shape, which decodeDocument converts to
 * invalidResource. Loaders without a folder argument use the process's resource folder and then
 * follow the same path. The encodeJSON methods write the same keys that the decoders require.
 */
#include "zavo/routing/routing_catalog.hpp"

#include <zavo/bundle/bundle.hpp>

#include <fstream>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

namespace zavo {

namespace {

using nlohmann::json;

// Thrown inside the decoders only; the caller turns it into the resource's error.
struct ShapeError {};

// The reference points into the parsed document, so callers copy what they need before that
// document goes away. find() is used because operator[] on a const object requires the key to
// exist.
const json& member(const json& object, const char* key) {
    auto found = object.find(key);
    if (found == object.end()) {
        throw ShapeError{};
    }
    return *found;
}

// No conversion takes place: a number under "id" is refused, while an empty string passes.
std::string stringMember(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_string()) {
        throw ShapeError{};
    }
    return value.get<std::string>();
}

// One element of another type rejects the whole array, so ["a", 1] fails rather than yielding "a".
// An empty array is fine.
std::vector<std::string> stringArrayMember(const json& object, const char* key) {
    const json& value = member(object, key);
    if (!value.is_array()) {
        throw ShapeError{};
    }
    std::vector<std::string> result;
    result.reserve(value.size());
    for (const json& element : value) {
        if (!element.is_string()) {
            throw ShapeError{};
        }
        result.push_back(element.get<std::string>());
    }
    return result;
}

RoutingService decodeService(const json& object) {
    if (!object.is_object()) {
        throw ShapeError{};
    }
    // Values are matched to RoutingService by position, so this order must follow the struct's
    // fields. Swapping two of the string arrays would still compile.
    return RoutingService{
        stringMember(object, "id"),
        stringMember(object, "title"),
        stringArrayMember(object, "domains"),
        stringArrayMember(object, "exactDomains"),
        stringArrayMember(object, "patterns"),
        stringArrayMember(object, "cidrs"),
    };
}

// Parses `text` as one JSON object and hands it to `decode`; any failure
// (malformed JSON, trailing bytes, invalid UTF-8, wrong shape) becomes
// invalidResource(resource).
template <typename Decode>
auto decodeDocument(std::string_view text, std::string_view resource, Decode decode) {
    try {
        json root = json::parse(text.begin(), text.end());
        if (!root.is_object()) {
            throw ShapeError{};
        }
        // The result is returned by value and `root` dies here, so a decoder must not hand back
        // references into it.
        return decode(root);
    } catch (const ShapeError&) {
    } catch (const json::exception&) {
    }
    // Reached through the two empty handlers above. Other exceptions, such as running out of
    // memory, pass through as they are.
    throw RoutingCatalogError::invalidResource(std::string(resource));
}

// Reads `<folder>/<resource>.json` whole.
std::string readResource(const std::filesystem::path& folder, std::string_view resource) {
    auto path = folder / (std::string(resource) + ".json");
    // The overloads taking an error code do not throw filesystem_error, so trouble here surfaces
    // as a RoutingCatalogError instead.
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        throw RoutingCatalogError::missingResource(std::string(resource));
    }
    // A directory with the resource's name is reported as invalid, not as missing.
    if (!std::filesystem::is_regular_file(path, ec)) {
        throw RoutingCatalogError::invalidResource(std::string(resource));
    }
    std::ifstream in(path, std::ios::binary);
    std::string content;
    char buffer[65536];
    // The final read usually comes up short and sets the fail bit, yet gcount() still gives its
    // bytes, so they are appended before the stream is tested again. A file of 70000 bytes arrives
    // as 65536 and then 4464.
    while (in) {
        in.read(buffer, sizeof buffer);
        content.append(buffer, static_cast<std::size_t>(in.gcount()));
    }
    // Reaching the end of the file is the only good way out of the loop. A file that could not be
    // opened never enters it and has no eof bit, so it fails here too. An empty file passes and is
    // refused later by the parser.
    if (!in.eof() || in.bad()) {
        throw RoutingCatalogError::invalidResource(std::string(resource));
    }
    return content;
}

std::string dumpCompact(const json& value) {
    // Strings that are not UTF-8 cannot come from a decoded file; for values
    // built in code they are written with U+FFFD rather than failing.
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

RoutingCatalogError::RoutingCatalogError(Case kind, std::string name)
    : kind_(kind), name_(std::move(name)) {
    // Built once here so that what() can return a pointer without allocating. It reads name_
    // because the parameter has already been moved from.
    description_ = (kind_ == Case::missingResource ? "Не найден routing resource: " : "Повреждён routing resource: ") +
                   name_ + ".";
}

RoutingCatalogError RoutingCatalogError::missingResource(std::string name) {
    return RoutingCatalogError(Case::missingResource, std::move(name));
}

RoutingCatalogError RoutingCatalogError::invalidResource(std::string name) {
    return RoutingCatalogError(Case::invalidResource, std::move(name));
}

std::string RoutingCatalogDocument::encodeJSON() const {
    // Starting from an explicit array makes an empty list come out as [] and not null, which the
    // decoder would refuse.
    json serviceList = json::array();
    for (const auto& service : services) {
        // A braced list of pairs that each start with a string becomes an object. This json type
        // sorts its keys, so the text runs from "cidrs" to "title" whatever the order here.
        serviceList.push_back(json{
            {"id", service.id},
            {"title", service.title},
            {"domains", service.domains},
            {"exactDomains", service.exactDomains},
            {"patterns", service.patterns},
            {"cidrs", service.cidrs},
        });
    }
    return dumpCompact(json{{"directDomains", directDomains}, {"services", std::move(serviceList)}});
}

std::string RoutingNetworkSnapshot::encodeJSON() const {
    return dumpCompact(json{
        {"source", source},
        {"retrieved", retrieved},
        {"data_time", dataTime},
        {"source_sha256", sourceSHA256},
        {"cidrs", cidrs},
    });
}

namespace RoutingCatalog {

const std::filesystem::path& resourceFolder() {
    return Bundle::main().resourceFolder(resourceFolderName);
}

RoutingCatalogDocument decodeCatalogDocument(std::string_view text) {
    return decodeDocument(text, servicesResource, [](const json& root) {
        RoutingCatalogDocument document;
        document.directDomains = stringArrayMember(root, "directDomains");
        const json& services = member(root, "services");
        if (!services.is_array()) {
            throw ShapeError{};
        }
        document.services.reserve(services.size());
        for (const json& service : services) {
            // One malformed service fails the whole document; there is no partial catalog.
            document.services.push_back(decodeService(service));
        }
        return document;
    });
}

RoutingNetworkSnapshot decodeNetworkSnapshot(std::string_view text) {
    return decodeDocument(text, russianNetworksResource, [](const json& root) {
        // Filled by position as well, and the first four fields are all strings, so a swapped pair
        // would go unnoticed by the compiler.
        return RoutingNetworkSnapshot{
            stringMember(root, "source"),
            stringMember(root, "retrieved"),
            stringMember(root, "data_time"),
            stringMember(root, "source_sha256"),
            stringArrayMember(root, "cidrs"),
        };
    });
}

RoutingCatalogDocument load(const std::filesystem::path& folder) {
    return decodeCatalogDocument(readResource(folder, servicesResource));
}

std::vector<RoutingService> serviceInfos(const std::filesystem::path& folder) {
    // The full document is decoded first, so a malformed "directDomains" makes this fail too.
    return load(folder).services;
}

RoutingNetworkSnapshot russianNetworks(const std::filesystem::path& folder) {
    return decodeNetworkSnapshot(readResource(folder, russianNetworksResource));
}

RoutingCatalogDocument load() {
    return load(resourceFolder());
}

std::vector<RoutingService> serviceInfos() {
    return serviceInfos(resourceFolder());
}

RoutingNetworkSnapshot russianNetworks() {
    return russianNetworks(resourceFolder());
}

}  // namespace RoutingCatalog

}  // namespace zavo

/*
 * Loads bundle descriptions, flat JSON objects stored as <identifier>.json, into typed key-value
 * maps. forIdentifier is the cached way in: it builds the search path, lets locate pick a file,
 * reads it and hands the text to parse. A failure at any of these steps leaves an empty
 * description rather than an error, and that result is cached too. The accessors then read the map
 * and treat a key of the wrong type like a missing one.
 */
#include "zavo/bundle/bundle_info.hpp"

#include "executable_location.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <system_error>

namespace zavo {

namespace {

// A bundle identifier is reverse-DNS text; anything that could leave the
// directory is never looked up.
bool plausibleIdentifier(std::string_view identifier) {
    // The character set below has no slash, so the identifier stays a single file name. Refusing a
    // leading dot also rules out "..", while "a..b" passes and is still just a name.
    if (identifier.empty() || identifier.size() > 255 || identifier.front() == '.') {
        return false;
    }
    for (char c : identifier) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        if (!ok) {
            return false;
        }
    }
    return true;
}

// The limit is inclusive: 65536 bytes are accepted, 65537 are not.
constexpr std::size_t maxDescriptionBytes = 64 * 1024;

}  // namespace

BundleInfo::ParseResult BundleInfo::parse(std::string_view json) {
    // Checked before parsing, so oversized text costs no parsing work.
    if (json.size() > maxDescriptionBytes) {
        return {std::nullopt, "bundle description is larger than 64 KiB"};
    }
    // With exceptions turned off by the last argument, bad syntax yields a discarded value, which
    // the next check turns into an error.
    auto document = nlohmann::json::parse(json.begin(), json.end(), nullptr, false);
    if (document.is_discarded()) {
        return {std::nullopt, "bundle description is not valid JSON"};
    }
    if (!document.is_object()) {
        return {std::nullopt, "bundle description is not a JSON object"};
    }
    std::map<std::string, Value, std::less<>> values;
    for (const auto& [key, item] : document.items()) {
        // Each JSON kind maps to its own alternative of Value, so 3 is stored as an integer and
        // 3.0 as a double. Null and nested objects reach the last branch, and one such key rejects
        // the whole document.
        if (item.is_string()) {
            values.emplace(key, item.get<std::string>());
        } else if (item.is_boolean()) {
            values.emplace(key, item.get<bool>());
        } else if (item.is_number_integer()) {
            // Unsigned values above the signed range are rejected below as real numbers would
            // lose them; the description never holds such values.
            if (item.is_number_unsigned() && item.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
                // 9223372036854775807 still fits and is kept; 9223372036854775808 ends up here.
                return {std::nullopt, "bundle description key \"" + key + "\" is out of range"};
            }
            values.emplace(key, item.get<std::int64_t>());
        } else if (item.is_number_float()) {
            values.emplace(key, item.get<double>());
        } else if (item.is_array()) {
            // An empty array passes and becomes an empty list; a single element that is not a
            // string fails the document.
            std::vector<std::string> list;
            for (const auto& element : item) {
                if (!element.is_string()) {
                    return {std::nullopt, "bundle description key \"" + key + "\" holds a list that is not all text"};
                }
                list.push_back(element.get<std::string>());
            }
            values.emplace(key, std::move(list));
        } else {
            return {std::nullopt, "bundle description key \"" + key + "\" has an unsupported value"};
        }
    }
    return {BundleInfo(std::move(values)), {}};
}

std::vector<std::filesystem::path> BundleInfo::searchPath(const char* overrideDirectory,
                                                          const std::filesystem::path& executable) {
    std::vector<std::filesystem::path> path;
    // An override is put in front of the standard locations and does not replace them, so
    // descriptions it lacks are still found there.
    if (overrideDirectory != nullptr && *overrideDirectory != '\0') {
        path.emplace_back(overrideDirectory);
    }
    path.emplace_back(ZAVO_BUNDLE_INSTALLED_DESCRIPTION_DIR);
    if (detail::isInside(executable, ZAVO_BUNDLE_BUILD_TREE)) {
        path.emplace_back(ZAVO_BUNDLE_BUILD_DESCRIPTION_DIR);
    }
    return path;
}

std::optional<std::filesystem::path> BundleInfo::locate(std::string_view identifier,
                                                        const std::vector<std::filesystem::path>& searchPath) {
    if (!plausibleIdentifier(identifier)) {
        return std::nullopt;
    }
    for (const auto& directory : searchPath) {
        // The extension is appended as text because replace_extension would treat ".App" in
        // "com.example.App" as an extension and drop it.
        auto candidate = directory / (std::string(identifier) + ".json");
        std::error_code ec;
        // A directory with the right name, or an error while checking, counts as no match and the
        // search goes on.
        if (std::filesystem::is_regular_file(candidate, ec)) {
            return candidate;
        }
    }
    return std::nullopt;
}

const BundleInfo& BundleInfo::forIdentifier(std::string_view identifier) {
    static std::mutex mutex;
    // Entries are handed out by reference and never erased.
    static std::map<std::string, std::unique_ptr<const BundleInfo>, std::less<>> loaded;
    // Held through the file read as well, so threads asking for the same identifier at once load
    // it one time and share the entry.
    std::lock_guard lock(mutex);
    if (auto found = loaded.find(identifier); found != loaded.end()) {
        return *found->second;
    }
    // Stays empty unless a file is found, opened and parsed.
    BundleInfo info;
    auto file = locate(identifier, searchPath(std::getenv(std::string(directoryVariable).c_str()), detail::runningExecutable()));
    if (file) {
        std::ifstream in(*file, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        // False when the file could not be opened.
        if (in) {
            auto parsed = parse(text.str());
            // The parse error text is dropped here; callers see only an empty description.
            if (parsed.info) {
                info = std::move(*parsed.info);
            }
        }
    }
    // Stored even when empty, so a file that appears after the first request is not picked up by
    // this process.
    auto& slot = loaded[std::string(identifier)];
    slot = std::make_unique<const BundleInfo>(std::move(info));
    return *slot;
}

const BundleInfo::Value* BundleInfo::value(std::string_view key) const {
    // The map's transparent comparator allows a lookup by string_view without building a
    // std::string.
    auto found = values_.find(key);
    // The pointer refers into this object's map, so it must not outlive the object.
    return found == values_.end() ? nullptr : &found->second;
}

std::optional<std::string> BundleInfo::string(std::string_view key) const {
    const auto* found = value(key);
    if (found == nullptr) {
        return std::nullopt;
    }
    // get_if gives null for any other alternative, so numbers and booleans are not converted to
    // text.
    if (const auto* text = std::get_if<std::string>(found)) {
        return *text;
    }
    return std::nullopt;
}

std::vector<std::filesystem::path> BundleInfo::executables() const {
    std::vector<std::filesystem::path> programs;
    const auto* found = value(executablesKey);
    if (found == nullptr) {
        return programs;
    }
    // A missing key, or one that holds something other than a list, yields no programs.
    if (const auto* list = std::get_if<std::vector<std::string>>(found)) {
        for (const auto& entry : *list) {
            std::filesystem::path path(entry);
            // Relative entries are skipped one by one; the rest keep their order.
            if (path.is_absolute()) {
                programs.push_back(std::move(path));
            }
        }
    }
    return programs;
}

}  // namespace zavo

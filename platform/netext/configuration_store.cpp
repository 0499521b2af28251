/*
 * Keeps each user's tunnel configurations in memory and in one JSON file per owner, named by uid.
 * load() rebuilds the map from the directory and returns a line for each problem it met. save()
 * and remove() edit a copy of the owner's list, write that to disk and only then change the map,
 * so a failed write leaves memory as it was. Lookups start from the owner, so an identifier is
 * searched for only in that user's list.
 */
#include "zavo/netext/configuration_store.hpp"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "zavo/common/durable_file.hpp"
#include "zavo/netext/control_protocol.hpp"

namespace zavo::netext {

namespace {

namespace fs = std::filesystem;
using control::ErrorCode;
using control::makeError;

// "1000.json" gives 1000, while ".json", "12a.json", "-1.json" and "4294967296.json" give nothing;
// the last is one past the 32-bit range.
std::optional<uid_t> ownerOfFileName(const std::string& name) {
    constexpr std::string_view suffix = ".json";
    if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return std::nullopt;
    }
    const std::string_view digits(name.data(), name.size() - suffix.size());
    uint64_t value = 0;
    const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (ec != std::errc{} || end != digits.data() + digits.size() || value > UINT32_MAX) return std::nullopt;
    // One spelling per owner, so "007.json" never shadows "7.json".
    if (std::to_string(value) != digits) return std::nullopt;
    return static_cast<uid_t>(value);
}

// Takes lowercase hex only, the form makeUUID() writes. The version and variant digits are not
// checked.
bool isUUID(std::string_view text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// configurations() returns a reference, so an owner without an entry needs an empty list that
// outlives the call.
const std::vector<TunnelConfiguration> noConfigurations;

}  // namespace

std::string makeUUID() {
    std::array<uint8_t, 16> bytes{};
    std::size_t filled = 0;
    // getrandom may be interrupted or return fewer bytes than asked, so the loop goes on from what
    // is already filled.
    while (filled < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // the kernel's random source is never absent on a supported system
        }
        filled += static_cast<std::size_t>(n);
    }
    // Marks the value as a random (version 4) UUID: 0xab in byte 6 becomes 0x4b, and 0xff in byte
    // 8 becomes 0xbf.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0f) | 0x40);
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3f) | 0x80);
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Dashes before bytes 4, 6, 8 and 10 land at text positions 8, 13, 18 and 23, where
        // isUUID() expects them.
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(hex[bytes[i] >> 4]);
        text.push_back(hex[bytes[i] & 0x0f]);
    }
    return text;
}

ConfigurationStore::ConfigurationStore(std::filesystem::path directory) : directory_(std::move(directory)) {
    std::error_code ec;
    fs::create_directories(directory_, ec);
    ::chmod(directory_.c_str(), 0700);
}

std::vector<std::string> ConfigurationStore::load() {
    std::vector<std::string> problems;
    owners_.clear();
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(directory_, ec)) {
        const auto name = entry.path().filename().string();
        const auto owner = ownerOfFileName(name);
        // Temporary files of an interrupted write, and anything else, are not lists.
        if (!owner || !entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!in.good() && !in.eof()) {
            problems.push_back(name + ": cannot be read");
            continue;
        }
        auto list = control::decodeConfigurationList(text);
        if (!list) {
            problems.push_back(name + ": not a configuration list");
            continue;
        }
        // A list over the limit, or with one malformed identifier, is refused whole; no part of it
        // enters the map.
        bool valid = list->size() <= maxConfigurationsPerOwner;
        for (const auto& configuration : *list) valid = valid && isUUID(configuration.identifier);
        if (!valid) {
            problems.push_back(name + ": not a configuration list");
            continue;
        }
        owners_[*owner] = std::move(*list);
    }
    if (ec) problems.push_back(directory_.string() + ": " + ec.message());
    return problems;
}

const std::vector<TunnelConfiguration>& ConfigurationStore::configurations(uid_t owner) const {
    const auto it = owners_.find(owner);
    return it == owners_.end() ? noConfigurations : it->second;
}

// The pointer leads into the stored list, so a later load(), or a save() or remove() for this
// owner, can leave it dangling. Copy the configuration if it must be kept.
const TunnelConfiguration* ConfigurationStore::find(uid_t owner, std::string_view identifier) const {
    for (const auto& configuration : configurations(owner)) {
        if (configuration.identifier == identifier) return &configuration;
    }
    return nullptr;
}

// An empty identifier asks for a new configuration; any other must already be in the owner's list
// and is replaced in place. The returned copy carries the identifier, which is how the caller
// learns a new one.
std::variant<TunnelConfiguration, PlatformError> ConfigurationStore::save(uid_t owner,
                                                                          TunnelConfiguration configuration) {
    auto list = configurations(owner);
    if (configuration.identifier.empty()) {
        // Only a new entry is held to the count, since a replacement leaves it unchanged.
        if (list.size() >= maxConfigurationsPerOwner) return makeError(ErrorCode::tooManyConfigurations);
        configuration.identifier = makeUUID();
        // Measured after the identifier is set, so its 36 characters count towards the limit.
        if (control::encodeConfiguration(configuration).size() > maxConfigurationBytes) {
            return makeError(ErrorCode::configurationTooLarge);
        }
        list.push_back(configuration);
    } else {
        auto it = list.begin();
        while (it != list.end() && it->identifier != configuration.identifier) ++it;
        // Someone else's identifier reads exactly like one that does not exist.
        if (it == list.end()) return makeError(ErrorCode::notFound);
        if (control::encodeConfiguration(configuration).size() > maxConfigurationBytes) {
            return makeError(ErrorCode::configurationTooLarge);
        }
        *it = configuration;
    }
    // The sum covers the encoded entries including the new or changed one, but not the brackets
    // and commas of the list around them.
    std::size_t total = 0;
    for (const auto& entry : list) total += control::encodeConfiguration(entry).size();
    if (total > maxOwnerBytes) return makeError(ErrorCode::configurationTooLarge);
    if (!write(owner, list)) return makeError(ErrorCode::storageFailed);
    owners_[owner] = std::move(list);
    return configuration;
}

std::optional<PlatformError> ConfigurationStore::remove(uid_t owner, std::string_view identifier) {
    auto list = configurations(owner);
    auto it = list.begin();
    while (it != list.end() && it->identifier != identifier) ++it;
    if (it == list.end()) return makeError(ErrorCode::notFound);
    list.erase(it);
    if (!write(owner, list)) return makeError(ErrorCode::storageFailed);
    // The map entry goes with the last configuration, just as write() removes the file for an
    // empty list.
    if (list.empty()) {
        owners_.erase(owner);
    } else {
        owners_[owner] = std::move(list);
    }
    return std::nullopt;
}

// Returns true on success. The durable calls give a result that tests true on failure, hence the
// negations.
bool ConfigurationStore::write(uid_t owner, const std::vector<TunnelConfiguration>& list) {
    const std::string name = std::to_string(owner) + ".json";
    if (list.empty()) return !durable::removeFile(directory_, name);
    return !durable::replaceFile(directory_, name, control::encodeConfigurationList(list));
}

}  // namespace zavo::netext

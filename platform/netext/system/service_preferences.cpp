/*
 * Turns one owner's autoconnect and blocking choices into a line of JSON and back, and keeps that
 * text in a small file in the state directory. Storing no preferences deletes the file, so a
 * missing file and no preferences mean the same. Loading accepts only text that passes the
 * decoder's checks; anything else is deleted and reported as no preferences.
 */
#include "zavo/netext/system/service_preferences.hpp"

#include <nlohmann/json.hpp>

#include "zavo/netext/system/applied_record.hpp"

namespace zavo::netext::system {

using json = nlohmann::json;

std::string encodePreferences(const HeldPreferences& held) {
    return json{{"owner", held.owner},
                {"identifier", held.identifier},
                {"autoconnect", held.values.autoconnect},
                {"blockWithoutVPN", held.values.blockWithoutVPN}}
               .dump() +
           "\n";
}

std::optional<HeldPreferences> decodePreferences(std::string_view text) {
    // Exceptions are off, so malformed JSON arrives as a discarded value.
    const json in = json::parse(text, nullptr, false);
    // The contains() checks must come before the lookups, since operator[] on a const object
    // requires the key to exist.
    if (in.is_discarded() || !in.is_object() || in.size() != 4 || !in.contains("owner") || !in.contains("identifier") ||
        !in.contains("autoconnect") || !in.contains("blockWithoutVPN") || !in["owner"].is_number_unsigned() ||
        !in["identifier"].is_string() || !in["autoconnect"].is_boolean() || !in["blockWithoutVPN"].is_boolean()) {
        return std::nullopt;
    }
    const auto owner = in["owner"].get<uint64_t>();
    HeldPreferences held{static_cast<uid_t>(owner), in["identifier"].get<std::string>(),
                         {in["autoconnect"].get<bool>(), in["blockWithoutVPN"].get<bool>()}};
    // Catches an owner too large for uid_t: with 32 bits, 4294967296 would become 0, which is
    // root.
    if (owner != held.owner || held.identifier.empty() || held.identifier.size() > 256) return std::nullopt;
    return held;
}

std::optional<HeldPreferences> loadPreferences(const std::filesystem::path& stateDirectory) {
    std::string text;
    switch (readSmallFile(stateDirectory / kPreferencesFileName, text, 4096)) {
    case ReadResult::absent: return std::nullopt;
    case ReadResult::ok:
        if (auto held = decodePreferences(text)) return held;
        [[fallthrough]];
    case ReadResult::unreadable: break;
    }
    removeFileDurably(stateDirectory, kPreferencesFileName);
    return std::nullopt;
}

std::optional<std::string> storePreferences(const std::filesystem::path& stateDirectory,
                                            const std::optional<HeldPreferences>& held) {
    if (!held) return removeFileDurably(stateDirectory, kPreferencesFileName);
    return writeFileAtomically(stateDirectory, kPreferencesFileName, encodePreferences(*held));
}

}  // namespace zavo::netext::system

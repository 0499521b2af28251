/*
 * Keeps the tunnel an owner wants as one line of JSON, stamped with the kernel's boot identifier.
 * rememberWanted stores or removes the record; wantedThisBoot reads it back and deletes one that
 * does not decode or comes from another boot.
 */
#include "zavo/netext/system/wanted_tunnel.hpp"

#include <nlohmann/json.hpp>

#include <fstream>

#include "zavo/netext/system/applied_record.hpp"

namespace zavo::netext::system {

using json = nlohmann::json;

std::string currentBootID() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    // 36 is the length of a UUID in text. A file that cannot be read leaves id empty and ends the
    // same way.
    return id.size() == 36 ? id : std::string();
}

std::string encodeWanted(const WantedTunnel& wanted, std::string_view bootID) {
    return json{{"owner", wanted.owner}, {"identifier", wanted.identifier}, {"boot", bootID}}.dump() + "\n";
}

std::optional<WantedTunnel> decodeWanted(std::string_view text, std::string& bootID) {
    const json in = json::parse(text, nullptr, false);
    // The contains checks must come before the lookups: operator[] on a const json object is
    // undefined for a missing key.
    if (in.is_discarded() || !in.is_object() || in.size() != 3 || !in.contains("owner") ||
        !in.contains("identifier") || !in.contains("boot") || !in["owner"].is_number_unsigned() ||
        !in["identifier"].is_string() || !in["boot"].is_string()) {
        return std::nullopt;
    }
    const auto owner = in["owner"].get<uint64_t>();
    WantedTunnel wanted{static_cast<uid_t>(owner), in["identifier"].get<std::string>()};
    // The cast can cut a 64-bit number, so the two are compared.
    if (owner != wanted.owner || wanted.identifier.empty() || wanted.identifier.size() > 256) return std::nullopt;
    bootID = in["boot"].get<std::string>();
    return wanted;
}

std::optional<std::string> rememberWanted(const std::filesystem::path& directory,
                                          const std::optional<WantedTunnel>& wanted) {
    if (!wanted) return removeFileDurably(directory, kWantedFileName);
    return writeFileAtomically(directory, kWantedFileName, encodeWanted(*wanted, currentBootID()));
}

std::optional<WantedTunnel> wantedThisBoot(const std::filesystem::path& directory) {
    std::string text;
    if (readSmallFile(directory / kWantedFileName, text, 4096) == ReadResult::absent) return std::nullopt;
    std::string boot;
    auto wanted = decodeWanted(text, boot);
    const std::string now = currentBootID();
    // Two missing identifiers would compare equal, hence the test for an empty now.
    if (!wanted || now.empty() || boot != now) {
        removeFileDurably(directory, kWantedFileName);
        return std::nullopt;
    }
    return wanted;
}

}  // namespace zavo::netext::system

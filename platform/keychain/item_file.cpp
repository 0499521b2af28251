/*
 * Turns a keychain item into the bytes of its file and back, and derives that file's name from the
 * item's service and account. The bytes are a fixed magic line, one line of JSON attributes and
 * then the raw data, so the first line feed after the JSON tells a reader where the data starts.
 * Optional attributes may be missing, but one of the wrong type makes decoding refuse the whole
 * file. A separate helper asks procfs for the path of the running program.
 */
#include "zavo/keychain/item_file.hpp"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>

#include <nlohmann/json.hpp>

namespace zavo::keychain {

namespace {
constexpr std::string_view magic = "ZKC1\n";
}

std::string ItemFile::encode() const {
    nlohmann::json attributes = {{"class", "genp"}, {"service", service}, {"account", account}};
    if (accessGroup) {
        attributes["accessGroup"] = *accessGroup;
    }
    if (access) {
        attributes["access"] = {{"description", access->description},
                                {"trustedApplications", access->trustedApplications}};
    }
    std::string out(magic);
    // ASCII only, so no raw line break; the stores refuse non-UTF-8 attributes
    // before they get here.
    out += attributes.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
    // decode() searches for this line feed. No length is stored: the data runs to the end of the
    // file, so it may hold line feeds and NULs of its own.
    out += '\n';
    out += data;
    return out;
}

std::optional<ItemFile> ItemFile::decode(std::string_view bytes) {
    if (!bytes.starts_with(magic)) {
        return std::nullopt;
    }
    bytes.remove_prefix(magic.size());
    const auto end = bytes.find('\n');
    if (end == std::string_view::npos) {
        return std::nullopt;
    }
    // With exceptions switched off, malformed JSON comes back as a discarded value, which the next
    // check turns into nullopt.
    const auto attributes = nlohmann::json::parse(bytes.substr(0, end), nullptr, false);
    if (attributes.is_discarded() || !attributes.is_object()) {
        return std::nullopt;
    }
    // Gives null both for an absent key and for a value that is not a string. The pointer reaches
    // into the parsed object, so it must not outlive `attributes`.
    const auto text = [&](const nlohmann::json& object, const char* key) -> const std::string* {
        const auto it = object.find(key);
        return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
    };
    const auto* itemClass = text(attributes, "class");
    const auto* service = text(attributes, "service");
    const auto* account = text(attributes, "account");
    if (!itemClass || *itemClass != "genp" || !service || !account) {
        return std::nullopt;
    }
    ItemFile item;
    item.service = *service;
    item.account = *account;
    // Presence is tested apart from type, so an accessGroup of 5 or null refuses the file instead
    // of passing as an item without a group.
    if (attributes.contains("accessGroup")) {
        const auto* group = text(attributes, "accessGroup");
        if (!group) {
            return std::nullopt;
        }
        item.accessGroup = *group;
    }
    if (attributes.contains("access")) {
        const auto& access = attributes["access"];
        if (!access.is_object()) {
            return std::nullopt;
        }
        const auto* description = text(access, "description");
        const auto trusted = access.find("trustedApplications");
        if (!description || trusted == access.end() || !trusted->is_array()) {
            return std::nullopt;
        }
        Access parsed{*description, {}};
        for (const auto& application : *trusted) {
            if (!application.is_string()) {
                return std::nullopt;
            }
            parsed.trustedApplications.push_back(application.get<std::string>());
        }
        item.access = std::move(parsed);
    }
    item.data = std::string(bytes.substr(end + 1));
    return item;
}

// Hashes service, NUL and account with SHA-256 and spells the 32 bytes as 64 hex digits, so the
// name has a fixed length and holds no text of the caller. The NUL keeps ("a", "bc") and ("ab",
// "c") from feeding the same bytes to the hash.
std::string itemFileName(std::string_view service, std::string_view account) {
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int length = 0;
    std::string input(service);
    input.push_back('\0');
    input.append(account);
    EVP_Digest(input.data(), input.size(), digest.data(), &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string name;
    for (unsigned int i = 0; i < length; ++i) {
        name.push_back(hex[digest[i] >> 4]);
        name.push_back(hex[digest[i] & 0xf]);
    }
    return name + ".item";
}

std::optional<std::string> currentExecutable() {
    std::array<char, 4096> buffer{};
    const auto length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink neither terminates the text nor reports truncation, so a result that fills all 4096
    // bytes counts as cut off; 4095 bytes is the longest path returned.
    if (length <= 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        return std::nullopt;
    }
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

}  // namespace zavo::keychain

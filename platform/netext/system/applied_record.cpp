/*
 * Turns the record of applied network settings into JSON text and back, and holds file helpers for
 * a private state directory. encodeRecord() writes optional parts only when they are set.
 * decodeRecord() is strict: one unknown key, wrong type or foreign interface index makes it return
 * nothing, not a partial record. The two must change together, since the decoder demands the exact
 * keys the encoder writes. prepareStateDirectory() creates the directory and ends in
 * checkStateDirectory(); readSmallFile() does not repeat that check, so a caller that relies on it
 * has to run it first.
 */
#include "zavo/netext/system/applied_record.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "zavo/common/durable_file.hpp"

namespace zavo::netext::system {

using nlohmann::json;

RuleEntry RecordedRule::entry() const {
    RuleEntry rule;
    rule.family = family;
    if (kind == Kind::remoteDirect) {
        rule.priority = kRemoteRulePriority;
        rule.table = kMainRoutingTable;
        if (remote) rule.destination = Prefix{*remote, remote->bitLength()};
        if (marked) rule.fwmark = kBypassMark;
    } else {
        rule.priority = kTunnelRulePriority;
        rule.table = kTunnelRoutingTable;
        rule.fwmark = kBypassMark;
        // The rule has to match packets that do not carry kBypassMark; without invert it would
        // send the marked ones to the tunnel table instead.
        rule.invert = true;
    }
    return rule;
}

namespace {

constexpr int kRecordVersion = 1;

json prefixJSON(const Prefix& p) { return p.address.text() + "/" + std::to_string(p.length); }

std::optional<Prefix> prefixFrom(const json& value) {
    if (!value.is_string()) return std::nullopt;
    const std::string text = value.get<std::string>();
    const auto slash = text.find('/');
    if (slash == std::string::npos || slash + 1 >= text.size() || text.size() - slash > 4) return std::nullopt;
    auto address = IPAddress::parse(text.substr(0, slash));
    if (!address) return std::nullopt;
    int length = 0;
    for (char c : text.substr(slash + 1)) {
        if (c < '0' || c > '9') return std::nullopt;
        length = length * 10 + (c - '0');
    }
    if (length > address->bitLength()) return std::nullopt;
    return Prefix{*address, length};
}

// Exactly these keys, each present.
bool hasExactKeys(const json& object, std::initializer_list<const char*> keys) {
    // Keys in a parsed object are unique, so an equal count with each listed key present leaves no
    // room for an extra one.
    if (!object.is_object() || object.size() != keys.size()) return false;
    for (const char* key : keys) {
        if (!object.contains(key)) return false;
    }
    return true;
}

// Accepts 1 to INT32_MAX. A value too large for int64_t wraps to a negative number in get() and is
// refused by the same test.
std::optional<int> indexFrom(const json& value) {
    if (!value.is_number_integer()) return std::nullopt;
    const auto n = value.get<int64_t>();
    if (n <= 0 || n > INT32_MAX) return std::nullopt;
    return static_cast<int>(n);
}

// With no slash and no leading dot allowed, a name cannot be a longer path or a reference to the
// parent, and so cannot point outside the directory it is used in.
bool isSafeFileName(const std::string& name) {
    if (name.empty() || name.size() > 64 || name[0] == '.') return false;
    for (char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_' || c == '.';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

std::string encodeRecord(const AppliedRecord& record) {
    json out = json::object();
    out["version"] = kRecordVersion;
    out["tun"] = json{{"name", record.tunName}, {"index", record.tunIndex}};
    out["addresses"] = json::array();
    for (const auto& a : record.addresses) {
        out["addresses"].push_back(json{{"index", a.interfaceIndex}, {"address", prefixJSON(a.address)}});
    }
    out["routes"] = json::array();
    for (const auto& r : record.routes) {
        json route{{"destination", prefixJSON(r.destination.network())},
                   {"type", r.type == RouteType::unicast       ? "unicast"
                            : r.type == RouteType::throwRoute   ? "throw"
                                                                : "unreachable"}};
        // Only unicast routes carry an interface; the decoder refuses an index on the other two
        // types.
        if (r.type == RouteType::unicast) route["index"] = r.interfaceIndex;
        out["routes"].push_back(route);
    }
    out["rules"] = json::array();
    for (const auto& r : record.rules) {
        json rule{{"family", r.family == AF_INET ? 4 : 6}};
        if (r.kind == RecordedRule::Kind::remoteDirect) {
            rule["kind"] = "remote";
            rule["remote"] = r.remote ? r.remote->text() : "";
            if (r.marked) rule["marked"] = true;
        } else {
            rule["kind"] = "tunnel";
        }
        out["rules"].push_back(rule);
    }
    if (record.resolvConf) {
        const auto& f = *record.resolvConf;
        json file{{"path", f.path}, {"written", f.written}};
        // Each case adds just the keys its decoder branch demands: none for absent, mode and
        // backup for a file, target for a symlink.
        switch (f.original) {
        case RecordedResolvConf::Original::absent: file["original"] = "absent"; break;
        case RecordedResolvConf::Original::file:
            file["original"] = "file";
            file["mode"] = f.mode;
            file["backup"] = f.backupFile;
            break;
        case RecordedResolvConf::Original::symlink:
            file["original"] = "symlink";
            file["target"] = f.symlinkTarget;
            break;
        }
        out["resolvConf"] = file;
    }
    if (record.resolved) out["resolved"] = json{{"index", record.resolved->interfaceIndex}};
    if (record.guard) out["guard"] = true;
    return out.dump(1) + "\n";
}

// The shape is checked before a value is read, since get() on a wrong type throws and operator[]
// on a const object needs the key to exist.
std::optional<AppliedRecord> decodeRecord(std::string_view text) {
    const json in = json::parse(text, nullptr, false);
    if (in.is_discarded() || !in.is_object()) return std::nullopt;
    std::set<std::string> allowed{"version", "tun", "addresses", "routes", "rules", "resolvConf", "resolved", "guard"};
    for (const auto& item : in.items()) {
        if (!allowed.count(item.key())) return std::nullopt;
    }
    if (!in.contains("version") || in["version"] != kRecordVersion) return std::nullopt;
    if (!in.contains("tun") || !in.contains("addresses") || !in.contains("routes") || !in.contains("rules")) {
        return std::nullopt;
    }
    AppliedRecord record;
    const json& tun = in["tun"];
    if (!hasExactKeys(tun, {"name", "index"}) || !tun["name"].is_string() || !tun["index"].is_number_integer()) {
        return std::nullopt;
    }
    record.tunName = tun["name"].get<std::string>();
    const auto tunIndex = tun["index"].get<int64_t>();
    if (record.tunName.size() >= 16 || tunIndex < 0 || tunIndex > INT32_MAX) return std::nullopt;
    // Name and index are both set or both missing: an empty name with 0 passes, tun0 with 0 or an
    // empty name with 7 does not. With index 0 no address, unicast route or resolved entry can
    // pass below, as indexFrom() refuses 0.
    if (record.tunName.empty() != (tunIndex == 0)) return std::nullopt;
    record.tunIndex = static_cast<int>(tunIndex);

    if (!in["addresses"].is_array() || !in["routes"].is_array() || !in["rules"].is_array()) return std::nullopt;
    for (const json& a : in["addresses"]) {
        if (!hasExactKeys(a, {"index", "address"})) return std::nullopt;
        auto index = indexFrom(a["index"]);
        auto prefix = prefixFrom(a["address"]);
        // Addresses are only ever put on our own TUN.
        if (!index || !prefix || *index != record.tunIndex) return std::nullopt;
        record.addresses.push_back({*index, *prefix});
    }
    for (const json& r : in["routes"]) {
        if (!r.is_object() || !r.contains("type") || !r["type"].is_string()) return std::nullopt;
        RecordedRoute route;
        const std::string type = r["type"].get<std::string>();
        if (type == "unicast") {
            if (!hasExactKeys(r, {"destination", "type", "index"})) return std::nullopt;
            auto index = indexFrom(r["index"]);
            // As with addresses, a unicast route may name only our own TUN; one entry for another
            // interface spoils the whole record.
            if (!index || *index != record.tunIndex) return std::nullopt;
            route.interfaceIndex = *index;
        } else if (type == "throw" || type == "unreachable") {
            if (!hasExactKeys(r, {"destination", "type"})) return std::nullopt;
            route.type = type == "throw" ? RouteType::throwRoute : RouteType::unreachable;
        } else {
            return std::nullopt;
        }
        auto prefix = prefixFrom(r["destination"]);
        if (!prefix) return std::nullopt;
        route.destination = *prefix;
        record.routes.push_back(route);
    }
    for (const json& r : in["rules"]) {
        if (!r.is_object() || !r.contains("kind") || !r.contains("family")) return std::nullopt;
        RecordedRule rule;
        if (r["family"] == 4) {
            rule.family = AF_INET;
        } else if (r["family"] == 6) {
            rule.family = AF_INET6;
        } else {
            return std::nullopt;
        }
        if (r["kind"] == "tunnel") {
            if (!hasExactKeys(r, {"kind", "family"})) return std::nullopt;
            rule.kind = RecordedRule::Kind::tunnelTable;
        } else if (r["kind"] == "remote") {
            if (hasExactKeys(r, {"kind", "family", "remote", "marked"}) && r["marked"] == true) {
                rule.marked = true;
            } else if (hasExactKeys(r, {"kind", "family", "remote"})) {
                rule.marked = false;
            } else {
                return std::nullopt;
            }
            if (!r["remote"].is_string()) return std::nullopt;
            auto remote = IPAddress::parse(r["remote"].get<std::string>());
            // An IPv6 remote under family 4 would give entry() a destination that contradicts the
            // family of its rule.
            if (!remote || remote->family != rule.family) return std::nullopt;
            rule.kind = RecordedRule::Kind::remoteDirect;
            rule.remote = remote;
        } else {
            return std::nullopt;
        }
        record.rules.push_back(rule);
    }
    if (in.contains("resolvConf")) {
        const json& f = in["resolvConf"];
        if (!f.is_object() || !f.contains("original") || !f["original"].is_string()) return std::nullopt;
        RecordedResolvConf file;
        const std::string original = f["original"].get<std::string>();
        if (original == "absent") {
            if (!hasExactKeys(f, {"path", "written", "original"})) return std::nullopt;
            file.original = RecordedResolvConf::Original::absent;
        } else if (original == "file") {
            if (!hasExactKeys(f, {"path", "written", "original", "mode", "backup"})) return std::nullopt;
            // JSON holds the mode in decimal: 0644 is 420 and the upper bound 07777 is 4095. The
            // unsigned test turns away -1 before the range test.
            if (!f["mode"].is_number_unsigned() || f["mode"].get<uint64_t>() > 07777 || !f["backup"].is_string()) {
                return std::nullopt;
            }
            file.original = RecordedResolvConf::Original::file;
            file.mode = static_cast<uint32_t>(f["mode"].get<uint64_t>());
            file.backupFile = f["backup"].get<std::string>();
            if (!isSafeFileName(file.backupFile)) return std::nullopt;
        } else if (original == "symlink") {
            if (!hasExactKeys(f, {"path", "written", "original", "target"}) || !f["target"].is_string()) {
                return std::nullopt;
            }
            file.original = RecordedResolvConf::Original::symlink;
            file.symlinkTarget = f["target"].get<std::string>();
            // A NUL, which JSON can carry as an escape, would end the text early once it is used
            // as a C string.
            if (file.symlinkTarget.empty() || file.symlinkTarget.find('\0') != std::string::npos) return std::nullopt;
        } else {
            return std::nullopt;
        }
        if (!f["path"].is_string() || !f["written"].is_string()) return std::nullopt;
        file.path = f["path"].get<std::string>();
        file.written = f["written"].get<std::string>();
        if (file.path.empty() || file.path[0] != '/' || file.path.find('\0') != std::string::npos) return std::nullopt;
        record.resolvConf = file;
    }
    if (in.contains("resolved")) {
        const json& r = in["resolved"];
        if (!hasExactKeys(r, {"index"})) return std::nullopt;
        auto index = indexFrom(r["index"]);
        if (!index || *index != record.tunIndex) return std::nullopt;
        record.resolved = RecordedResolved{*index};
    }
    if (in.contains("guard")) {
        // The encoder leaves the key out when there is no guard, so a guard of false is refused.
        if (in["guard"] != true) return std::nullopt;
        record.guard = true;
    }
    return record;
}

std::optional<std::string> prepareStateDirectory(const std::filesystem::path& directory) {
    // EEXIST is no error yet, but what exists may be a file, a symlink or another user's
    // directory, so the check below runs in both cases. Missing parents are not created.
    if (::mkdir(directory.c_str(), 0700) != 0 && errno != EEXIST) {
        return "cannot create " + directory.string() + ": " + std::strerror(errno);
    }
    return checkStateDirectory(directory);
}

// Returns a message when a test fails and nothing when all pass. lstat() looks at a symlink
// itself, so a link to a directory fails as not a directory.
std::optional<std::string> checkStateDirectory(const std::filesystem::path& directory) {
    struct stat st {};
    if (::lstat(directory.c_str(), &st) != 0) return "cannot inspect " + directory.string() + ": " + std::strerror(errno);
    if (!S_ISDIR(st.st_mode)) return directory.string() + " is not a directory";
    if (st.st_uid != ::geteuid()) return directory.string() + " belongs to another user";
    // A single group or other bit is enough to fail: 0750 & 077 leaves 050, while 0700 leaves 0.
    if ((st.st_mode & 077) != 0) return directory.string() + " is open to other users";
    return std::nullopt;
}

std::optional<std::string> writeFileAtomically(const std::filesystem::path& directory, const std::string& name,
                                               const std::string& content) {
    return durable::replaceFile(directory, name, content);
}

std::optional<std::string> removeFileDurably(const std::filesystem::path& directory, const std::string& name) {
    return durable::removeFile(directory, name);
}

// content is complete only on ok; after unreadable it may hold the part read so far. The limit is
// inclusive: a file of exactly limit bytes passes, one byte more fails.
ReadResult readSmallFile(const std::filesystem::path& path, std::string& content, std::size_t limit) {
    content.clear();
    // O_NOFOLLOW makes a symlink in the last path component fail with an error other than ENOENT,
    // so it counts as unreadable, not absent.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno == ENOENT ? ReadResult::absent : ReadResult::unreadable;
    struct stat st {};
    // Asked of the open descriptor, so the answer concerns the very file that is read, even if the
    // path is replaced meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return ReadResult::unreadable;
    }
    char buffer[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            ::close(fd);
            return ReadResult::unreadable;
        }
        if (n == 0) break;
        content.append(buffer, static_cast<std::size_t>(n));
        // Tested on the bytes read and not on st_size, so a file that grows during the read is
        // still cut off.
        if (content.size() > limit) {
            ::close(fd);
            return ReadResult::unreadable;
        }
    }
    ::close(fd);
    return ReadResult::ok;
}

}  // namespace zavo::netext::system

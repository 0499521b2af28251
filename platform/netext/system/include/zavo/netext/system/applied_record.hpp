// The record of what the settings applier changed on the system, kept in the
// state directory so that a later process can undo what a crashed one left.
//
// The applier writes the record BEFORE each change it makes, so the record
// always names a superset of what is applied; undoing something that was
// never applied is harmless (the kernel answers "not found"). The file is
// replaced atomically (temporary file, fsync, rename, fsync of the
// directory): a reader sees the old record or the new one, never a mix.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "zavo/netext/system/rtnl.hpp"

namespace zavo::netext::system {

// Our routing table and the priorities of our policy rules. The mark is the
// one the routing core's own sockets carry (zavo::engine::setBypassMark), so
// they skip the tunnel's table and leave through the physical network.
inline constexpr uint32_t kTunnelRoutingTable = 0x7a76;       // 31350
inline constexpr uint32_t kBypassMark = 0x7a760001;
inline constexpr uint32_t kRemoteRulePriority = 31340;        // tunnel remote address: main table
inline constexpr uint32_t kTunnelRulePriority = 31350;        // everything unmarked: our table
inline constexpr uint32_t kMainRoutingTable = 254;

struct RecordedAddress {
    int interfaceIndex = 0;
    Prefix address;
    friend bool operator==(const RecordedAddress&, const RecordedAddress&) = default;
};

struct RecordedRoute {
    Prefix destination;
    RouteType type = RouteType::unicast;
    int interfaceIndex = 0;  // unicast only
    // Routes live only in our table; the table is not part of the record.
    RouteEntry entry() const { return RouteEntry{destination, kTunnelRoutingTable, type, interfaceIndex}; }
    friend bool operator==(const RecordedRoute& a, const RecordedRoute& b) {
        return a.destination.network() == b.destination.network() && a.type == b.type && a.interfaceIndex == b.interfaceIndex;
    }
};

// Rules come in two shapes only, so a damaged record cannot name some other
// rule of the system.
struct RecordedRule {
    enum class Kind : uint8_t { remoteDirect, tunnelTable };
    Kind kind = Kind::tunnelTable;
    int family = 0;
    std::optional<IPAddress> remote;  // remoteDirect only
    // remoteDirect only: the exception holds for the service's own (marked)
    // sockets alone, so no other program reaches the server's address
    // outside the tunnel. Records of older versions name unmarked rules.
    bool marked = true;
    RuleEntry entry() const;
    friend bool operator==(const RecordedRule&, const RecordedRule&) = default;
};

struct RecordedResolvConf {
    std::string path;             // the resolver file we replaced
    enum class Original : uint8_t { absent, file, symlink } original = Original::absent;
    std::string symlinkTarget;    // Original::symlink
    uint32_t mode = 0644;         // Original::file
    std::string backupFile;       // name inside the state directory (Original::file)
    std::string written;          // what we wrote; restored only while it is still there
    friend bool operator==(const RecordedResolvConf&, const RecordedResolvConf&) = default;
};

struct RecordedResolved {
    int interfaceIndex = 0;
    friend bool operator==(const RecordedResolved&, const RecordedResolved&) = default;
};

struct AppliedRecord {
    std::string tunName;
    int tunIndex = 0;
    std::vector<RecordedAddress> addresses;
    std::vector<RecordedRoute> routes;
    std::vector<RecordedRule> rules;
    std::optional<RecordedResolvConf> resolvConf;
    std::optional<RecordedResolved> resolved;
    // The leak guard's table (guard.hpp) may be in place.
    bool guard = false;

    bool empty() const {
        return tunName.empty() && addresses.empty() && routes.empty() && rules.empty() && !resolvConf && !resolved &&
               !guard;
    }
    friend bool operator==(const AppliedRecord&, const AppliedRecord&) = default;
};

std::string encodeRecord(const AppliedRecord& record);
// Strict: anything malformed, of another version, or naming what the applier
// never makes gives nothing.
std::optional<AppliedRecord> decodeRecord(std::string_view text);

// The record file inside a state directory.
inline constexpr const char* kRecordFileName = "network-settings.json";

// Creates the directory (0700) if needed and refuses one that is not a
// directory owned by us and closed to others. Returns an error text.
std::optional<std::string> prepareStateDirectory(const std::filesystem::path& directory);
// The same check without creating: a record in a directory that others
// could write is not to be trusted.
std::optional<std::string> checkStateDirectory(const std::filesystem::path& directory);

// Writes `content` to directory/name with mode 0600, atomically and durably.
std::optional<std::string> writeFileAtomically(const std::filesystem::path& directory, const std::string& name,
                                               const std::string& content);
// Removes directory/name durably; a missing file is fine.
std::optional<std::string> removeFileDurably(const std::filesystem::path& directory, const std::string& name);

enum class ReadResult : uint8_t { ok, absent, unreadable };
// Reads a small regular file (not following a symlink), up to `limit` bytes.
ReadResult readSmallFile(const std::filesystem::path& path, std::string& content, std::size_t limit);

}  // namespace zavo::netext::system

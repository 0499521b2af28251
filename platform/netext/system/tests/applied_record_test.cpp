/*
 * Round-trips a filled-in record through encodeRecord and decodeRecord, then edits or cuts the
 * encoded text and expects decodeRecord to refuse everything but the accepted older shapes. The
 * text edits search for literal fragments, so they depend on the values in fullRecord and on the
 * encoder's exact spacing and key order. The StateDirectory tests work on real files below a fresh
 * temporary directory that is removed after each test. In those, a true result from prepare, write
 * or remove means an error, and false means success.
 */
#include "zavo/netext/system/applied_record.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

namespace zavo::netext::system {
namespace {

// The parse result is dereferenced unchecked, so callers must pass a valid address literal.
Prefix prefix(const char* address, int length) { return Prefix{*IPAddress::parse(address), length}; }

AppliedRecord fullRecord() {
    AppliedRecord r;
    r.tunName = "zavo0";
    r.tunIndex = 9;
    // Index 9 has to agree across the TUN, addresses, unicast route and resolver entry, because a
    // record naming two links is refused. The throw route names no interface and carries 0.
    r.addresses = {{9, prefix("192.0.2.2", 32)}, {9, prefix("2001:db8::2", 128)}};
    r.routes = {{prefix("0.0.0.0", 0), RouteType::unicast, 9}, {prefix("198.51.100.0", 24), RouteType::throwRoute, 0}};
    r.rules = {{RecordedRule::Kind::remoteDirect, AF_INET, IPAddress::parse("203.0.113.10")},
               {RecordedRule::Kind::tunnelTable, AF_INET6, std::nullopt}};
    RecordedResolvConf f;
    f.path = "/etc/resolv.conf";
    f.original = RecordedResolvConf::Original::file;
    // Octal 0640 is encoded as decimal 416, the text that the mode case below searches for.
    f.mode = 0640;
    f.backupFile = "resolv.conf.backup";
    f.written = "nameserver 192.0.2.53\n";
    r.resolvConf = f;
    r.resolved = RecordedResolved{9};
    r.guard = true;
    return r;
}

TEST(AppliedRecord, RoundTrips) {
    const AppliedRecord r = fullRecord();
    auto back = decodeRecord(encodeRecord(r));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, r);
    // A symlinked resolver file is described by its target and not by a backup, so the target is
    // set and the backup name cleared.
    AppliedRecord symlinked = r;
    symlinked.resolvConf->original = RecordedResolvConf::Original::symlink;
    symlinked.resolvConf->symlinkTarget = "../run/systemd/resolve/stub-resolv.conf";
    symlinked.resolvConf->backupFile.clear();
    symlinked.resolvConf->mode = 0644;
    back = decodeRecord(encodeRecord(symlinked));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, symlinked);
    // Records from before the guard have no key for it; the key says true or is refused.
    std::string text = encodeRecord(r);
    // The fragment starts with the comma that precedes the key, so erasing it leaves valid JSON
    // and only the missing key is tested.
    const std::string guard = ",\n \"guard\": true";
    ASSERT_NE(text.find(guard), std::string::npos) << text;
    std::string older = text;
    older.erase(older.find(guard), guard.size());
    back = decodeRecord(older);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->guard);
    text.replace(text.find("\"guard\": true"), 14, "\"guard\": 1234");
    EXPECT_FALSE(decodeRecord(text));
}

// Records written before the server exception was limited to the service's
// own sockets name an unmarked rule; that is the rule their undo deletes.
TEST(AppliedRecord, RemoteRulesOfOlderRecordsStayUnmarked) {
    AppliedRecord r = fullRecord();
    // Shows that the rule starts out marked; otherwise finding it unmarked after the edit would
    // prove nothing.
    ASSERT_EQ(r.rules[0].entry().fwmark, kBypassMark);
    std::string text = encodeRecord(r);
    const std::string marked = ",\n   \"marked\": true";
    ASSERT_NE(text.find(marked), std::string::npos) << text;
    // Only the first match is erased, which belongs to rules[0], the rule checked below.
    std::string older = text;
    older.erase(older.find(marked), marked.size());
    auto back = decodeRecord(older);
    ASSERT_TRUE(back);
    EXPECT_FALSE(back->rules[0].marked);
    EXPECT_EQ(back->rules[0].entry().fwmark, 0u);
    // Absence of the key is the only accepted way to say unmarked; an explicit false is refused.
    std::string unmarked = text;
    unmarked.replace(unmarked.find("\"marked\": true"), 14, "\"marked\": false");
    EXPECT_FALSE(decodeRecord(unmarked)) << "only the two shapes the applier writes";
}

TEST(AppliedRecord, EveryTornPrefixIsRefused) {
    const std::string text = encodeRecord(fullRecord());
    // The trailing newline (and the closing brace before it) are what make
    // a whole record; anything shorter must not decode.
    for (std::size_t cut = 0; cut + 2 < text.size(); ++cut) {
        // The cut is the number of bytes kept, from 0 (empty text) to the size minus 3. A 100-byte
        // record is tried at lengths 0 to 97.
        EXPECT_FALSE(decodeRecord(text.substr(0, cut))) << "cut at " << cut;
    }
}

TEST(AppliedRecord, RefusesWhatTheApplierNeverWrites) {
    const std::string good = encodeRecord(fullRecord());
    // Replaces the first occurrence only. A fragment that is not found fails the test here, so a
    // change of encoding cannot turn a case into a test of nothing.
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string s = good;
        const auto at = s.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return at == std::string::npos ? s : s.replace(at, from.size(), to);
    };
    // Each edit breaks one rule and leaves the rest intact. The link case includes the following
    // "name" key to pick the TUN's own index among the others equal to 9. The garbage text passes
    // its length, 10, because it begins with a NUL byte that would otherwise end it.
    const std::pair<const char*, std::string> cases[] = {
        {"another version", edited("\"version\": 1", "\"version\": 2")},
        {"unknown key", edited("\"version\": 1", "\"version\": 1, \"extra\": 0")},
        {"a route in another table", edited("\"type\": \"throw\"", "\"type\": \"throw\", \"table\": 254")},
        {"a route of another type", edited("\"type\": \"throw\"", "\"type\": \"blackhole\"")},
        {"items on another link than the TUN", edited("\"index\": 9,\n  \"name\"", "\"index\": 10,\n  \"name\"")},
        {"a rule of another kind", edited("\"kind\": \"tunnel\"", "\"kind\": \"main\"")},
        {"a remote of the wrong family", edited("\"203.0.113.10\"", "\"2001:db8::10\"")},
        {"a prefix too long", edited("192.0.2.2/32", "192.0.2.2/33")},
        {"a backup outside the directory", edited("\"resolv.conf.backup\"", "\"../../etc/shadow\"")},
        {"a relative resolver path", edited("\"/etc/resolv.conf\"", "\"etc/resolv.conf\"")},
        {"a mode beyond permissions", edited("\"mode\": 416", "\"mode\": 99999")},
        {"not JSON", std::string("\x00\xff garbage", 10)},
        {"an array", std::string("[]")},
    };
    for (const auto& [what, text] : cases) EXPECT_FALSE(decodeRecord(text)) << what;
}

class StateDirectory : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X characters in place, so this must be a writable array.
        char pattern[] = "/tmp/zavo-record-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
    }
    void TearDown() override { std::filesystem::remove_all(root_); }
    std::filesystem::path root_;
};

TEST_F(StateDirectory, PreparedPrivateAndRefusedOtherwise) {
    const auto fresh = root_ / "state";
    EXPECT_FALSE(prepareStateDirectory(fresh));
    struct stat st {};
    ASSERT_EQ(::stat(fresh.c_str(), &st), 0);
    // The mask drops the file type bits and keeps permissions plus setuid, setgid and sticky, so
    // none of those may be set either.
    EXPECT_EQ(st.st_mode & 07777, 0700u);

    const auto open = root_ / "open";
    // mkdir's mode is narrowed by the umask; the chmod that follows makes it exactly 0755.
    ASSERT_EQ(::mkdir(open.c_str(), 0755), 0);
    ::chmod(open.c_str(), 0755);
    EXPECT_TRUE(prepareStateDirectory(open));

    // The link leads to the directory accepted above, so the refusal can only come from the link
    // itself.
    const auto link = root_ / "link";
    ASSERT_EQ(::symlink(fresh.c_str(), link.c_str()), 0);
    EXPECT_TRUE(prepareStateDirectory(link));

    const auto file = root_ / "file";
    std::ofstream(file) << "x";
    EXPECT_TRUE(prepareStateDirectory(file));
}

TEST_F(StateDirectory, AtomicWriteIsPrivateAndReplacesWhole) {
    ASSERT_FALSE(writeFileAtomically(root_, "r.json", "first"));
    ASSERT_FALSE(writeFileAtomically(root_, "r.json", "second"));
    std::string content;
    ASSERT_EQ(readSmallFile(root_ / "r.json", content, 100), ReadResult::ok);
    EXPECT_EQ(content, "second");
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "r.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_FALSE(std::filesystem::exists(root_ / ".r.json.tmp"));
    // The content is six bytes and the limit three: an oversized file is reported as unreadable,
    // not cut short.
    EXPECT_EQ(readSmallFile(root_ / "r.json", content, 3), ReadResult::unreadable);
    EXPECT_FALSE(removeFileDurably(root_, "r.json"));
    // Removing a file that is already gone counts as success, so an undo can be repeated.
    EXPECT_FALSE(removeFileDurably(root_, "r.json"));
    EXPECT_EQ(readSmallFile(root_ / "r.json", content, 100), ReadResult::absent);
}

TEST_F(StateDirectory, ReadingDoesNotFollowLinks) {
    // The target is short and readable, which leaves the link as the reason for the refusal. The
    // result is unreadable and not absent, so a planted link is not taken for a missing record.
    std::ofstream(root_ / "target") << "secret";
    ASSERT_EQ(::symlink((root_ / "target").c_str(), (root_ / "r.json").c_str()), 0);
    std::string content;
    EXPECT_EQ(readSmallFile(root_ / "r.json", content, 100), ReadResult::unreadable);
}

}  // namespace
}  // namespace zavo::netext::system

/*
 * Exercises the store that keeps each owner's tunnel configurations in a file of its own, such as
 * 1000.json, under a directory made for the test. Configurations go in through save, and a second
 * store on the same directory then has to load them, which shows what really reached the disk.
 * Other tests write files past the store, or plant a link in its way, and check that what it holds
 * and what lies beside it stay intact.
 */
#include "zavo/netext/configuration_store.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "zavo/netext/control_protocol.hpp"

namespace zavo::netext {
namespace {

namespace fs = std::filesystem;

// directory_ lies one level below root_ and is not created here, so the store has to cope with a
// missing directory. root_ also gives tests a place beside the store's own files, and removing it
// clears both.
class ConfigurationStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/netext-store.XXXXXX";
        root_ = ::mkdtemp(pattern);
        directory_ = root_ / "configurations";
    }
    void TearDown() override { fs::remove_all(root_); }

    // The identifier stays unset, which makes save treat the result as a new configuration.
    // payload sets the size of the blob, for tests that need a configuration of a certain weight.
    static TunnelConfiguration named(std::string description, std::size_t payload = 0) {
        TunnelConfiguration configuration;
        configuration.localizedDescription = std::move(description);
        configuration.enabled = true;
        configuration.protocolConfiguration = TunnelProviderProtocol{
            "com.zavovpn.ZavoMac.PacketTunnelSystem", "198.51.100.1", false,
            ProviderDictionary{{"schemaVersion", ProviderValue::integer(2)},
                               {"blob", ProviderValue::data(Bytes(payload, 0x5a))}}};
        return configuration;
    }

    static TunnelConfiguration saved(ConfigurationStore& store, uid_t owner, TunnelConfiguration configuration) {
        auto result = store.save(owner, std::move(configuration));
        // EXPECT lets the function go on; if save gave an error, std::get throws and ends the test
        // there.
        EXPECT_TRUE(std::holds_alternative<TunnelConfiguration>(result));
        return std::get<TunnelConfiguration>(result);
    }

    static mode_t modeOf(const fs::path& path) {
        struct stat info {};
        EXPECT_EQ(::stat(path.c_str(), &info), 0);
        // The mask keeps the set-id and sticky bits as well as the permissions, so a stray one
        // would show in the comparison.
        return info.st_mode & 07777;
    }

    fs::path root_;
    fs::path directory_;
};

TEST_F(ConfigurationStoreTest, KeepsOrderAndValuesAcrossRestarts) {
    {
        // This store goes out of scope before the next one opens, so the values checked below can
        // come from the files alone.
        ConfigurationStore store(directory_);
        EXPECT_TRUE(store.load().empty());
        const auto first = saved(store, 1000, named("first"));
        saved(store, 1000, named("second"));
        saved(store, 1001, named("other user"));
        // The copy carries the identifier that save assigned, and that is what makes the later
        // save a replacement rather than a third entry.
        auto changed = first;
        changed.localizedDescription = "first, renamed";
        changed.enabled = false;
        saved(store, 1000, changed);  // replaced in place, order kept
    }
    ConfigurationStore store(directory_);
    EXPECT_TRUE(store.load().empty());
    const auto& list = store.configurations(1000);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].localizedDescription, "first, renamed");
    EXPECT_FALSE(list[0].enabled);
    EXPECT_EQ(list[1].localizedDescription, "second");
    EXPECT_EQ(list[1].protocolConfiguration, named("second").protocolConfiguration);
    EXPECT_EQ(list[0].identifier.size(), 36u);
    EXPECT_NE(list[0].identifier, list[1].identifier);
    ASSERT_EQ(store.configurations(1001).size(), 1u);
    EXPECT_TRUE(store.configurations(1002).empty());
}

TEST_F(ConfigurationStoreTest, RootOnlyFilesEvenWithAPermissiveUmask) {
    // With no umask to help, the modes checked below have to come from the store itself. The
    // directory exists beforehand with 0777, so it has to be tightened, not just created well. The
    // umask belongs to the whole process and is put back before the checks.
    const mode_t previous = ::umask(0);
    fs::create_directories(directory_);
    ::chmod(directory_.c_str(), 0777);
    ConfigurationStore store(directory_);
    saved(store, 1000, named("x"));
    ::umask(previous);
    EXPECT_EQ(modeOf(directory_), 0700u);
    EXPECT_EQ(modeOf(directory_ / "1000.json"), 0600u);
}

TEST_F(ConfigurationStoreTest, LimitsGiveClearErrorsAndChangeNothing) {
    ConfigurationStore store(directory_);
    // Fills the list exactly to its limit, so each of these saves must succeed and the next one
    // must not.
    for (std::size_t i = 0; i < ConfigurationStore::maxConfigurationsPerOwner; ++i) {
        saved(store, 1000, named("n" + std::to_string(i)));
    }
    auto result = store.save(1000, named("one too many"));
    ASSERT_TRUE(std::holds_alternative<PlatformError>(result));
    EXPECT_EQ(std::get<PlatformError>(result).code, int64_t(control::ErrorCode::tooManyConfigurations));
    EXPECT_EQ(store.configurations(1000).size(), ConfigurationStore::maxConfigurationsPerOwner);
    // Another owner has a limit of its own.
    saved(store, 1001, named("fine"));

    // Data grows by a third in base64: 800 KiB fits, 790 KiB more does not.
    saved(store, 1002, named("big", 700 * 1024));
    // 700 KiB of data becomes about 933 KiB of base64 and 790 KiB about 1,053 KiB; the limit for
    // one configuration lies between the two.
    auto tooLarge = store.save(1002, named("huge", 790 * 1024));
    ASSERT_TRUE(std::holds_alternative<PlatformError>(tooLarge));
    EXPECT_EQ(std::get<PlatformError>(tooLarge).code, int64_t(control::ErrorCode::configurationTooLarge));
    // A copy, so growing it leaves the stored entry alone. Saved under its existing identifier, it
    // shows that the size limit holds for replacements too.
    auto replaced = store.configurations(1002)[0];
    replaced.protocolConfiguration = named("huge", 790 * 1024).protocolConfiguration;
    EXPECT_TRUE(std::holds_alternative<PlatformError>(store.save(1002, replaced)));
    EXPECT_EQ(store.configurations(1002)[0].localizedDescription, "big");

    // Together an owner's list must fit one reply: a second 700 KiB fits, a third does not.
    saved(store, 1002, named("big 2", 700 * 1024));
    auto third = store.save(1002, named("big 3", 700 * 1024));
    ASSERT_TRUE(std::holds_alternative<PlatformError>(third));
    EXPECT_EQ(std::get<PlatformError>(third).code, int64_t(control::ErrorCode::configurationTooLarge));
    EXPECT_EQ(store.configurations(1002).size(), 2u);
    std::size_t total = 0;
    for (const auto& entry : store.configurations(1002)) total += control::encodeConfiguration(entry).size();
    // loadAll answers with the whole list in one frame. The 64 KiB leave room for what the reply
    // adds around the encoded entries.
    EXPECT_LT(total + 64 * 1024, control::maxFrameBytes);
}

TEST_F(ConfigurationStoreTest, AnotherOwnersIdentifierReadsAsNotFound) {
    ConfigurationStore store(directory_);
    const auto mine = saved(store, 1000, named("mine"));
    auto stolen = mine;
    stolen.localizedDescription = "stolen";
    auto result = store.save(1001, stolen);
    ASSERT_TRUE(std::holds_alternative<PlatformError>(result));
    EXPECT_EQ(std::get<PlatformError>(result).code, int64_t(control::ErrorCode::notFound));
    // remove returns an error or nothing, so a true result means it was refused. The refusal
    // changes nothing, which is why the same call can be repeated to read its code.
    ASSERT_TRUE(store.remove(1001, mine.identifier));
    EXPECT_EQ(store.remove(1001, mine.identifier)->code, int64_t(control::ErrorCode::notFound));
    EXPECT_EQ(store.find(1001, mine.identifier), nullptr);
    ASSERT_NE(store.find(1000, mine.identifier), nullptr);
    EXPECT_EQ(store.find(1000, mine.identifier)->localizedDescription, "mine");
    EXPECT_FALSE(store.remove(1000, mine.identifier));
    // Removing the owner's last configuration takes the file away instead of leaving an empty
    // list.
    EXPECT_FALSE(fs::exists(directory_ / "1000.json"));
}

TEST_F(ConfigurationStoreTest, TornAndForeignFilesAreSkipped) {
    {
        ConfigurationStore store(directory_);
        saved(store, 1000, named("good"));
        saved(store, 1001, named("will be torn"));
    }
    // Goes past the store and its checks, to put on disk what save would not write.
    const auto write = [&](const std::string& name, const std::string& text) {
        std::ofstream(directory_ / name, std::ios::binary | std::ios::trunc) << text;
    };
    // An interrupted write leaves its temporary file; it is never a list.
    write(".1000.json.tmp", "[{\"identifier\":");
    // A list cut short (what a non-atomic writer would leave).
    std::string text;
    {
        std::ifstream in(directory_ / "1001.json", std::ios::binary);
        text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    write("1001.json", text.substr(0, text.size() / 2));
    // Another spelling of an owner, a list with a made-up identifier, and one that is too long.
    write("01000.json", control::encodeConfigurationList({named("shadow")}));
    // named leaves the identifier empty, and a stored entry must have a proper one.
    write("1003.json", control::encodeConfigurationList({named("no identifier")}));
    // The entries get valid identifiers of their own, leaving the count as the reason to refuse
    // the list.
    std::vector<TunnelConfiguration> many(17, named("many"));
    for (auto& configuration : many) configuration.identifier = makeUUID();
    write("1004.json", control::encodeConfigurationList(many));

    ConfigurationStore store(directory_);
    const auto problems = store.load();
    // Five odd files lie in the directory but three problems are expected: two of them are passed
    // over without a report.
    EXPECT_EQ(problems.size(), 3u);
    ASSERT_EQ(store.configurations(1000).size(), 1u);
    EXPECT_EQ(store.configurations(1000)[0].localizedDescription, "good");
    EXPECT_TRUE(store.configurations(1001).empty());
    EXPECT_TRUE(store.configurations(1003).empty());
    EXPECT_TRUE(store.configurations(1004).empty());
    // The next save replaces the torn file and the stale temporary file.
    saved(store, 1000, named("after"));
    EXPECT_FALSE(fs::exists(directory_ / ".1000.json.tmp"));
    ConfigurationStore again(directory_);
    again.load();
    EXPECT_EQ(again.configurations(1000).size(), 2u);
}

TEST_F(ConfigurationStoreTest, TemporaryFileSymlinkIsNotFollowed) {
    ConfigurationStore store(directory_);
    const fs::path victim = root_ / "victim";
    std::ofstream(victim) << "untouched";
    // The constructor must have made the directory by now, as create_symlink throws when the
    // parent is missing. A writer that opened this name through the link would overwrite the file
    // it points to.
    fs::create_symlink(victim, directory_ / ".1000.json.tmp");
    saved(store, 1000, named("x"));
    std::ifstream in(victim);
    std::string content;
    in >> content;
    EXPECT_EQ(content, "untouched");
    EXPECT_FALSE(fs::is_symlink(directory_ / "1000.json"));
}

}  // namespace
}  // namespace zavo::netext

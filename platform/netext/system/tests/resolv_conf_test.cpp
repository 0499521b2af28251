/*
 * Checks how resolv.conf is taken over and given back, on real files in a temporary directory. A
 * test puts something at path_, captures it into a record plus a backup in the state directory,
 * writes the managed text and then restores from the record. Restoring acts only while the file
 * still holds the managed text; otherwise it leaves the path alone and reports success. Other
 * tests break one step of that sequence and check that the original is neither lost nor put over
 * somebody else's file.
 */
#include "zavo/netext/system/resolv_conf.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>

#include "fakes.hpp"

namespace zavo::netext::system {
namespace {

class ResolvConf : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/zavo-resolv-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        state_ = root_ / "state";
        etc_ = root_ / "etc";
        // The calls tested here hand back an error, so a false result means success throughout
        // these tests.
        ASSERT_FALSE(prepareStateDirectory(state_));
        std::filesystem::create_directory(etc_);
        path_ = etc_ / "resolv.conf";
    }
    void TearDown() override { std::filesystem::remove_all(root_); }

    // The outcome of readSmallFile is dropped, so a failed read shows only as text that differs
    // from what the test expects. The limit is 1 MiB.
    std::string read(const std::filesystem::path& p) {
        std::string content;
        readSmallFile(p, content, 1 << 20);
        return content;
    }
    // Capture gets this text to recognise our own file later, and the tests compare against it, so
    // both must use the same servers in the same order.
    std::string managed() { return managedResolvConf({*IPAddress::parse("192.0.2.53"), *IPAddress::parse("2001:db8::53")}); }

    std::filesystem::path root_, state_, etc_, path_;
};

TEST_F(ResolvConf, ManagedContentNamesOnlyTheServers) {
    const std::string text = managed();
    // The leading newline proves that the entries start their lines, and the single string that
    // they are adjacent and in the order given.
    EXPECT_NE(text.find("\nnameserver 192.0.2.53\nnameserver 2001:db8::53\n"), std::string::npos);
    EXPECT_EQ(text.find("search"), std::string::npos);
}

TEST_F(ResolvConf, FileComesBackExactlyWithItsMode) {
    const std::string original = "# from the network manager\nnameserver 192.0.2.1\nsearch lan\n";
    std::ofstream(path_) << original;
    ::chmod(path_.c_str(), 0640);
    std::string error;
    auto record = captureResolvConf(path_, state_, managed(), error);
    ASSERT_TRUE(record) << error;
    EXPECT_EQ(record->original, RecordedResolvConf::Original::file);
    EXPECT_EQ(read(path_), original) << "capturing changes nothing";
    ASSERT_FALSE(writeManagedResolvConf(*record));
    EXPECT_EQ(read(path_), managed());
    ASSERT_FALSE(restoreResolvConf(*record, state_));
    EXPECT_EQ(read(path_), original);
    struct stat st {};
    ASSERT_EQ(::stat(path_.c_str(), &st), 0);
    // The mask drops the file type bits: a regular file with mode 0640 has st_mode 0100640, which
    // leaves 0640.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // The backup goes only once the original is back in place.
    EXPECT_FALSE(std::filesystem::exists(state_ / record->backupFile));
    // Twice is harmless: the file is no longer ours, so it stays.
    EXPECT_FALSE(restoreResolvConf(*record, state_));
    EXPECT_EQ(read(path_), original);
}

TEST_F(ResolvConf, SymlinkAndAbsenceComeBack) {
    // The target would lie in root_/run, which is never created. Capture therefore has to record
    // the link itself and cannot depend on reading what it points to.
    ASSERT_EQ(::symlink("../run/stub-resolv.conf", path_.c_str()), 0);
    std::string error;
    auto record = captureResolvConf(path_, state_, managed(), error);
    ASSERT_TRUE(record) << error;
    ASSERT_FALSE(writeManagedResolvConf(*record));
    // The managed file has to replace the link. Writing through it would change the target, which
    // belongs to another program.
    EXPECT_FALSE(std::filesystem::is_symlink(path_));
    ASSERT_FALSE(restoreResolvConf(*record, state_));
    ASSERT_TRUE(std::filesystem::is_symlink(path_));
    EXPECT_EQ(std::filesystem::read_symlink(path_), "../run/stub-resolv.conf");

    // The second half starts with no file at all, where restoring means deleting the managed one.
    std::filesystem::remove(path_);
    record = captureResolvConf(path_, state_, managed(), error);
    ASSERT_TRUE(record) << error;
    EXPECT_EQ(record->original, RecordedResolvConf::Original::absent);
    ASSERT_FALSE(writeManagedResolvConf(*record));
    ASSERT_FALSE(restoreResolvConf(*record, state_));
    EXPECT_FALSE(std::filesystem::exists(path_));
}

TEST_F(ResolvConf, SomeoneElsesFileIsLeftAlone) {
    std::ofstream(path_) << "nameserver 192.0.2.1\n";
    std::string error;
    auto record = captureResolvConf(path_, state_, managed(), error);
    ASSERT_TRUE(record) << error;
    ASSERT_FALSE(writeManagedResolvConf(*record));
    // Another program rewrote it while the tunnel was up.
    std::ofstream(path_) << "nameserver 198.51.100.1\n";
    // No error is reported: leaving the newer file is the right outcome, and the backup is then of
    // no more use.
    EXPECT_FALSE(restoreResolvConf(*record, state_));
    EXPECT_EQ(read(path_), "nameserver 198.51.100.1\n");
    EXPECT_FALSE(std::filesystem::exists(state_ / record->backupFile));
}

// Covers a stop between capture and write. The record exists but the file never held the managed
// text, so restoring finds nothing of ours to undo.
TEST_F(ResolvConf, CrashBeforeTheWriteLeavesTheOriginal) {
    std::ofstream(path_) << "nameserver 192.0.2.1\n";
    std::string error;
    auto record = captureResolvConf(path_, state_, managed(), error);
    ASSERT_TRUE(record) << error;
    EXPECT_FALSE(restoreResolvConf(*record, state_));
    EXPECT_EQ(read(path_), "nameserver 192.0.2.1\n");
}

TEST_F(ResolvConf, MissingBackupKeepsTheManagedFile) {
    std::ofstream(path_) << "nameserver 192.0.2.1\n";
    std::string error;
    auto record = captureResolvConf(path_, state_, managed(), error);
    ASSERT_TRUE(record) << error;
    ASSERT_FALSE(writeManagedResolvConf(*record));
    std::filesystem::remove(state_ / record->backupFile);
    // With the original gone, restoring reports an error and keeps the managed file, so the system
    // is not left without any resolver configuration.
    EXPECT_TRUE(restoreResolvConf(*record, state_));
    EXPECT_EQ(read(path_), managed());
}

// A local user holding enough connections to the service fills its
// descriptor table just as a tunnel stops: the file cannot be looked at,
// which must not count as "someone else replaced it".
TEST_F(ResolvConf, FileThatCannotBeReadKeepsTheBackupForTheNextTry) {
    const std::string original = "nameserver 192.0.2.1\n";
    std::ofstream(path_) << original;
    std::string error;
    auto record = captureResolvConf(path_, state_, managed(), error);
    ASSERT_TRUE(record) << error;
    ASSERT_FALSE(writeManagedResolvConf(*record));
    {
        // Confined to this block because read() below needs a descriptor of its own.
        testing::DescriptorsExhausted full;
        auto failed = restoreResolvConf(*record, state_);
        ASSERT_TRUE(failed);
        EXPECT_NE(failed->find("Too many open files"), std::string::npos) << *failed;
    }
    EXPECT_EQ(read(path_), managed());
    ASSERT_TRUE(std::filesystem::exists(state_ / record->backupFile)) << "the only copy of the original";
    // The same record works for a second try, since the failed one changed neither the file nor
    // the backup.
    ASSERT_FALSE(restoreResolvConf(*record, state_));
    EXPECT_EQ(read(path_), original);
    EXPECT_FALSE(std::filesystem::exists(state_ / record->backupFile));
}

TEST_F(ResolvConf, WhatWasPutThereSinceIsLeftAlone) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> replace;
    };
    // The link dangles, and the huge file has 1048577 bytes, one more than 1 MiB, so neither can
    // be read back as a small file and compared.
    const std::vector<Case> cases = {
        {"a link", [](const auto& p) { std::filesystem::remove(p); std::filesystem::create_symlink("stub.conf", p); }},
        {"nothing", [](const auto& p) { std::filesystem::remove(p); }},
        {"a huge file", [](const auto& p) { std::ofstream(p) << std::string((1 << 20) + 1, '#'); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(path_, std::ios::trunc) << "nameserver 192.0.2.1\n";
        std::string error;
        auto record = captureResolvConf(path_, state_, managed(), error);
        ASSERT_TRUE(record) << error;
        ASSERT_FALSE(writeManagedResolvConf(*record));
        c.replace(path_);
        // symlink_status does not follow links, so a dangling link still counts as a link, and a
        // missing path gives the type not_found instead of throwing.
        const auto status = std::filesystem::symlink_status(path_);
        EXPECT_FALSE(restoreResolvConf(*record, state_));
        EXPECT_EQ(std::filesystem::symlink_status(path_).type(), status.type());
        EXPECT_FALSE(std::filesystem::exists(state_ / record->backupFile));
        // Without this the next round would open the path through the link and create stub.conf
        // instead of a regular file. Removing a path that is already missing is no error.
        std::filesystem::remove(path_);
    }
}

// Backing up our own text would make it the "original" that a later restore brings back, so
// capture refuses and gives no record.
TEST_F(ResolvConf, OurOwnLeftoverIsNotBackedUp) {
    std::ofstream(path_) << managed();
    std::string error;
    EXPECT_FALSE(captureResolvConf(path_, state_, managed(), error));
    EXPECT_NE(error.find("already holds"), std::string::npos);
}

}  // namespace
}  // namespace zavo::netext::system

namespace zavo::netext::system {
namespace {

TEST(IsMountPoint, OnlyMountPointsCount) {
    EXPECT_TRUE(isMountPoint("/proc"));
    EXPECT_TRUE(isMountPoint("/"));
    // This lies inside a mount without being one itself. The missing path below must give false
    // too, not a failure.
    EXPECT_FALSE(isMountPoint("/proc/self"));
    EXPECT_FALSE(isMountPoint("/nonexistent/resolv.conf"));
}

}  // namespace
}  // namespace zavo::netext::system

// The vault against local attackers, with the real programs: the vault host
// (the service's listener) as root, the command-line client as various users,
// copies of the client elsewhere, a service impostor, malformed traffic, and
// kill -9 in the middle of a store. Runs as root (CI does); skipped otherwise.
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <asio/io_context.hpp>

#include <gtest/gtest.h>

#include <random>

#include <fcntl.h>

#include "process_support.hpp"
#include "zavo/common/direct_profile_vault.hpp"
#include "zavo/common/linux_wording.hpp"
#include "zavo/keychain/item_file.hpp"
#include "zavo/keychain/system_keychain.hpp"
#include "zavo/vault/profile_vault_session.hpp"
#include "zavo/vault/system_profile_vault.hpp"
#include "zavo/xpc/call_channel.hpp"

namespace zavo {
namespace {

using namespace vault_testing;
namespace fs = std::filesystem;

constexpr const char* team = "ABCDE12345";
constexpr const char* serviceName = "ABCDE12345.com.zavovpn.ZavoMac.vault";
const std::string unavailable = "error VelkoraDirect 1 " + std::string(wording::vaultUnavailable.text) + "\n";
const std::string storeFailure = "error VelkoraDirect 1 " + std::string(wording::vaultStoreFailed.text) + "\n";
const std::string removeFailure = "error VelkoraDirect 1 Не удалось удалить ключ профиля.\n";

std::string bundleJSON(const char* identifier, const std::vector<std::string>& programs) {
    std::string list;
    for (const auto& p : programs) list += (list.empty() ? "\"" : ", \"") + p + "\"";
    return std::string("{\"CFBundleIdentifier\": \"") + identifier + "\", \"CFBundleVersion\": \"1.0\", " +
           "\"ZavoTeamIdentifier\": \"" + team + "\", \"ZavoMachService\": \"" + serviceName + "\", " +
           "\"ZavoKeychainAccessGroup\": \"" + team + ".com.zavovpn.ZavoMac\", \"ZavoExecutables\": [" + list + "]}";
}

void copyProgram(const fs::path& from, const fs::path& to, mode_t mode) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    ASSERT_EQ(::chown(to.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(to.c_str(), mode), 0);
}

class VaultLab : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) {
            GTEST_SKIP() << "needs root: runs the service as root and clients as other users";
        }
        ::chmod(root_.path().c_str(), 0755);
        for (const auto* dir : {"bundles", "run", "profiles", "copies"}) {
            fs::create_directory(root_.path() / dir);
            fs::permissions(root_.path() / dir, fs::perms(0755));
        }
        copyProgram(ZAVO_VAULT_CLIENT, copies() / "velkora", 0755);
        copyProgram(ZAVO_VAULT_CLIENT, copies() / "velkora-group-writable", 0775);
        copyProgram(ZAVO_VAULT_HOST, copies() / "zavo-packet-tunnel", 0755);
        // The app's registered programs: the client, a group-writable client
        // (registered, but anyone in its group could have changed it) and
        // this test program, which speaks the protocol directly.
        writeBundle("com.zavovpn.ZavoMac", {ZAVO_VAULT_CLIENT, (copies() / "velkora-group-writable").string(),
                                            *keychain::currentExecutable()});
        writeBundle("com.zavovpn.ZavoMac.PacketTunnelSystem", {ZAVO_VAULT_HOST});
        startHost(ZAVO_VAULT_HOST);
    }
    void TearDown() override { stop(host_); }

    fs::path copies() const { return root_.path() / "copies"; }
    fs::path keychainDir() const { return root_.path() / "keychain"; }
    fs::path runtimeDir() const { return root_.path() / runtime_; }
    fs::path socketPath() const { return runtimeDir() / (std::string(serviceName) + ".sock"); }
    std::vector<std::string> environment() const {
        return {"ZAVO_BUNDLE_DIR=" + (root_.path() / "bundles").string(), "ZAVO_RUNTIME_DIR=" + runtimeDir().string(),
                "PATH=/usr/bin:/bin"};
    }

    void writeBundle(const char* identifier, const std::vector<std::string>& programs) {
        const auto path = root_.path() / "bundles" / (std::string(identifier) + ".json");
        std::ofstream(path) << bundleJSON(identifier, programs);
        fs::permissions(path, fs::perms(0644));
    }

    void startHost(const fs::path& program, const fs::path& keychain = {}, std::optional<uid_t> uid = std::nullopt) {
        fs::remove(socketPath());
        host_ = spawn(program, {runtimeDir().string(), (keychain.empty() ? keychainDir() : keychain).string()},
                      environment(), uid, root_.path() / "host.out")
                    .pid;
        ASSERT_TRUE(waitForPath(socketPath())) << "the vault host did not come up";
    }

    std::string client(std::optional<uid_t> uid, const std::vector<std::string>& arguments,
                       const fs::path& program = ZAVO_VAULT_CLIENT) {
        static int counter = 0;
        const auto output = root_.path() / ("client-" + std::to_string(++counter) + ".out");
        const auto child = spawn(program, arguments, environment(), uid, output);
        waitFor(child.pid);
        return readWhole(output);
    }

    std::string profileFile(const std::string& text) {
        static int counter = 0;
        const auto path = root_.path() / "profiles" / ("profile-" + std::to_string(++counter) + ".conf");
        std::ofstream(path, std::ios::binary) << text;
        fs::permissions(path, fs::perms(0644));
        return path.string();
    }

    fs::path itemPath(const std::string& account) const {
        return keychainDir() / keychain::itemFileName(SystemProfileVault::service, account);
    }

    // The items of `uid` in the store, read from the files themselves.
    std::size_t itemsOf(uid_t uid) const {
        const auto prefix = "user/" + std::to_string(uid) + "/profile/";
        std::size_t count = 0;
        for (const auto& entry : fs::directory_iterator(keychainDir())) {
            const auto item = keychain::ItemFile::decode(readWhole(entry.path()));
            if (item && item->account.starts_with(prefix)) ++count;
        }
        return count;
    }

    // The open sockets of the service process.
    std::size_t hostSockets() const {
        std::size_t count = 0;
        std::error_code error;
        for (const auto& entry : fs::directory_iterator(fs::path("/proc") / std::to_string(host_) / "fd", error)) {
            std::error_code ignored;
            if (fs::read_symlink(entry.path(), ignored).string().starts_with("socket:")) ++count;
        }
        return count;
    }

    // Stops the service; its listener lets every call it has taken finish or
    // drop first, so the store is final afterwards.
    void stopHost() {
        ::kill(host_, SIGTERM);
        int status = -1;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (::waitpid(host_, &status, WNOHANG) == 0 && std::chrono::steady_clock::now() < until) {
            status = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        if (status == -1) {
            ADD_FAILURE() << "the service did not finish its calls and stop";
            stop(host_);
        } else {
            EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the service did not stop cleanly";
        }
        host_ = -1;
    }

    static std::string accountIn(const std::string& output) {
        return output.starts_with("account ") ? output.substr(8, output.size() - 9) : "";
    }

    ScratchDirectory root_;
    std::string runtime_ = "run";
    pid_t host_ = -1;
};

TEST_F(VaultLab, OnlyPeopleAreServedNeverRootOrServiceAccounts) {
    struct Case { uid_t uid; std::string expected; };
    for (const auto& c : {Case{0, unavailable}, Case{1, unavailable}, Case{499, unavailable}, Case{500, "ok\n"},
                          Case{1000, "ok\n"}}) {
        EXPECT_EQ(client(c.uid, {"check"}), c.expected) << "uid " << c.uid;
    }
}

TEST_F(VaultLab, OnlyTheRegisteredRootOwnedClientIsServed) {
    EXPECT_EQ(client(500, {"check"}, copies() / "velkora"), unavailable) << "a copy elsewhere";
    EXPECT_EQ(client(500, {"check"}, copies() / "velkora-group-writable"), unavailable) << "a group-writable one";
    EXPECT_EQ(client(500, {"store", profileFile(profileText())}, copies() / "velkora"), unavailable);
    EXPECT_FALSE(fs::exists(keychainDir()) && !fs::is_empty(keychainDir()));
    EXPECT_EQ(client(500, {"check"}), "ok\n");
}

TEST_F(VaultLab, TheClientTrustsOnlyAServiceRunningAsRoot) {
    // A user runs a copy of the service on a socket of their own and points
    // the app at it: it would store what it gets and hand it back.
    stop(host_);
    runtime_ = "user-run";
    fs::create_directory(runtimeDir());
    ASSERT_EQ(::chown(runtimeDir().c_str(), 1000, 1000), 0);
    const auto impostorKeychain = root_.path() / "user-keychain";
    fs::create_directory(impostorKeychain);
    ASSERT_EQ(::chown(impostorKeychain.c_str(), 1000, 1000), 0);
    fs::permissions(impostorKeychain, fs::perms(0700));
    startHost(copies() / "zavo-packet-tunnel", impostorKeychain, 1000);
    EXPECT_EQ(client(500, {"check"}), unavailable);
    EXPECT_EQ(client(500, {"store", profileFile(profileText())}), unavailable);
    EXPECT_TRUE(fs::is_empty(impostorKeychain)) << "the profile reached the impostor";
}

TEST_F(VaultLab, AUserCannotRemoveAnotherUsersProfile) {
    const auto account = accountIn(client(1000, {"store", profileFile(profileText())}));
    ASSERT_TRUE(account.starts_with("user/1000/profile/")) << account;
    EXPECT_EQ(client(1001, {"remove", account}), removeFailure);
    EXPECT_TRUE(fs::exists(itemPath(account)));
    EXPECT_EQ(client(1000, {"remove", account}), "ok\n");
    EXPECT_FALSE(fs::exists(itemPath(account)));
    EXPECT_EQ(client(1000, {"remove", account}), "ok\n");  // already gone is fine
}

TEST_F(VaultLab, TheSizeLimitIsInclusive) {
    const auto account = accountIn(client(500, {"store", profileFile(profileOfSize(131'072))}));
    ASSERT_FALSE(account.empty());
    const auto item = keychain::ItemFile::decode(readWhole(itemPath(account)));
    ASSERT_TRUE(item);
    EXPECT_EQ(item->data, profileOfSize(131'072));
    EXPECT_EQ(client(500, {"store", profileFile(profileOfSize(131'073))}), storeFailure);
}

TEST_F(VaultLab, TheStoredFileIsTheNormalisedTextPrivateToRoot) {
    const auto account = accountIn(client(500, {"store", profileFile(profileText("\r\n"))}));
    ASSERT_FALSE(account.empty());
    const auto bytes = readWhole(itemPath(account));
    const auto item = keychain::ItemFile::decode(bytes);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->data, normalised());
    EXPECT_TRUE(bytes.ends_with("\n" + normalised()));
    struct stat info {};
    ASSERT_EQ(::stat(itemPath(account).c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    EXPECT_EQ(info.st_uid, 0u);
    ASSERT_EQ(::stat(keychainDir().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0700u);
    EXPECT_EQ(info.st_uid, 0u);
    // Only the service's own program is trusted with it.
    ASSERT_TRUE(item->access);
    EXPECT_EQ(item->access->trustedApplications, std::vector<std::string>{ZAVO_VAULT_HOST});
    EXPECT_EQ(client(500, {"store", profileFile(twoPeers())}), storeFailure);
}

// Runs `body` in a child of this (registered) test program as `uid`; the
// child's exit status is the result.
template <typename F>
int asRegisteredPeer(uid_t uid, F body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(70);
        ::_exit(body());
    }
    return waitFor(pid);
}

// Sends `requests` in order over one connection; the replies, or nothing for
// a call that got none.
std::vector<std::optional<DirectProfileVault::Reply>> callInOrder(const fs::path& socket,
                                                                  const std::vector<DirectProfileVault::Request>& requests) {
    asio::io_context io;
    std::error_code error;
    auto connection = xpc::Connection::connect(io, socket, {DirectProfileVault::maximumMessageBytes + 5}, error);
    std::vector<std::optional<DirectProfileVault::Reply>> replies;
    if (!connection) return replies;
    auto channel = xpc::CallChannel::attach(connection);
    connection->resume();
    std::function<void(std::size_t)> next = [&](std::size_t i) {
        if (i == requests.size()) {
            connection->invalidate();
            return;
        }
        channel->call(DirectProfileVault::encode(requests[i]), [&, i](std::optional<xpc::Bytes> answer) {
            replies.push_back(answer ? DirectProfileVault::decodeReply(*answer, requests[i].selector) : std::nullopt);
            next(i + 1);
        });
    };
    next(0);
    io.run();
    return replies;
}

TEST_F(VaultLab, StoringOneIdentifierTwiceFailsTheSecondTime) {
    const auto socket = socketPath();
    const int status = asRegisteredPeer(500, [&] {
        const auto replies = callInOrder(socket, {DirectProfileVault::Request::store(profileText(), identifier),
                                                  DirectProfileVault::Request::store(profileText(), identifier)});
        if (replies.size() != 2 || !replies[0] || !replies[1]) return 10;
        if (replies[0]->text != "user/500/profile/" + std::string(identifier) || replies[0]->error) return 11;
        if (replies[1]->text || !replies[1]->error ||
            replies[1]->error->localizedDescription() != ProfileVaultSession::storeFailureText)
            return 12;
        return 0;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(readWhole(itemPath("user/500/profile/" + std::string(identifier))).ends_with(normalised()), true);
}

TEST_F(VaultLab, AFloodOfMalformedFramesLeavesTheServiceServing) {
    const auto socket = socketPath();
    const int status = asRegisteredPeer(500, [&] {
        std::mt19937 random(42);
        auto rawSend = [&](const xpc::Bytes& bytes) {
            const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            std::copy(socket.native().begin(), socket.native().end(), address.sun_path);
            if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
                (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            }
            ::close(fd);
        };
        const auto frame = [](xpc::Bytes body) { return xpc::encodeFrame(body); };
        for (int i = 0; i < 300; ++i) {
            xpc::Bytes garbage(random() % 64);
            for (auto& b : garbage) b = static_cast<std::uint8_t>(random());
            rawSend(garbage);                                                  // no framing at all
            rawSend({0xff, 0xff, 0xff, 0xff});                                 // an absurd length
            rawSend(frame(garbage));                                           // a frame, no envelope
            rawSend(frame({2, 0, 0, 0, 1, 'x'}));                              // a reply nobody asked for
            auto request = xpc::CallEnvelope{xpc::CallEnvelope::Kind::request, 1, garbage}.encode();
            rawSend(frame(request));                                           // a call of no known shape
            auto bad = DirectProfileVault::encode(DirectProfileVault::Request::remove("x"));
            bad[1] = 7;                                                        // wrong argument count
            rawSend(frame(xpc::CallEnvelope{xpc::CallEnvelope::Kind::request, 2, bad}.encode()));
        }
        // One connection that pours well-framed junk as fast as it can.
        xpc::Bytes stream;
        for (int i = 0; i < 20000; ++i) {
            const auto f = frame({1, 0, 0, 0, static_cast<std::uint8_t>(i), 0xee});
            stream.insert(stream.end(), f.begin(), f.end());
        }
        rawSend(stream);
        // The service still answers a well-formed call.
        const auto replies = callInOrder(socket, {DirectProfileVault::Request::version()});
        return replies.size() == 1 && replies[0] && replies[0]->text == "1.0" ? 0 : 20;
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(::kill(host_, 0), 0) << "the service died";
    EXPECT_EQ(client(500, {"check"}), "ok\n");
}

TEST_F(VaultLab, KillingTheServiceMidStoreNeverLeavesATornItem) {
    std::mt19937 random(7);
    const auto profile = profileFile(profileOfSize(120'000));
    std::vector<std::string> confirmed;
    for (int round = 0; round < 40; ++round) {
        if (round > 0) startHost(ZAVO_VAULT_HOST);
        const auto output = root_.path() / ("store-" + std::to_string(round) + ".out");
        const auto store = spawn(ZAVO_VAULT_CLIENT, {"store", profile}, environment(), 500, output);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % 20'000));
        ::kill(host_, SIGKILL);
        waitFor(host_);
        host_ = -1;
        waitFor(store.pid);
        if (const auto account = accountIn(readWhole(output)); !account.empty()) {
            confirmed.push_back(account);
        }
    }
    // Every item present is whole; every store the client saw succeed is there.
    std::size_t items = 0;
    if (fs::exists(keychainDir())) {
        for (const auto& entry : fs::directory_iterator(keychainDir())) {
            const auto name = entry.path().filename().string();
            if (name.starts_with(".")) continue;  // a writer's scratch file, never an item
            ++items;
            const auto item = keychain::ItemFile::decode(readWhole(entry.path()));
            ASSERT_TRUE(item) << name;
            EXPECT_EQ(item->data, profileOfSize(120'000)) << name;
        }
    }
    for (const auto& account : confirmed) {
        EXPECT_TRUE(fs::exists(itemPath(account))) << account;
    }
    EXPECT_GE(items, confirmed.size());
    std::printf("[ info ] %zu items after 40 kills, %zu stores confirmed to the client\n", items, confirmed.size());
    startHost(ZAVO_VAULT_HOST);
    for (const auto& entry : fs::directory_iterator(keychainDir())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp.")) << "scratch left after a restart";
    }
}

TEST_F(VaultLab, OneUserCannotFillTheVault) {
    // The registered client is the only way in, but a library preloaded into
    // it runs as that client: the cap holds whatever drives it.
    const auto profile = profileFile(profileText());
    for (int i = 0; i < 8; ++i) {
        ASSERT_FALSE(accountIn(client(500, {"store", profile})).empty()) << "store " << i;
    }
    EXPECT_EQ(client(500, {"store", profile}), storeFailure) << "a ninth store";
    EXPECT_EQ(itemsOf(500), 8u);
    // Another user is not held back by it.
    EXPECT_TRUE(accountIn(client(501, {"store", profile})).starts_with("user/501/profile/"));
    // A removed profile makes room for one more, no more.
    std::string account;
    for (const auto& entry : fs::directory_iterator(keychainDir())) {
        const auto item = keychain::ItemFile::decode(readWhole(entry.path()));
        if (item && item->account.starts_with("user/500/")) account = item->account;
    }
    ASSERT_EQ(client(500, {"remove", account}), "ok\n");
    EXPECT_FALSE(accountIn(client(500, {"store", profile})).empty());
    EXPECT_EQ(client(500, {"store", profile}), storeFailure);
    EXPECT_EQ(itemsOf(500), 8u);

    // Stores started side by side cannot pass the cap together.
    std::vector<Child> racers;
    for (int i = 0; i < 14; ++i) {
        racers.push_back(spawn(ZAVO_VAULT_CLIENT, {"store", profile}, environment(), 502,
                               root_.path() / ("racer-" + std::to_string(i) + ".out")));
    }
    int stored = 0;
    for (const auto& racer : racers) {
        waitFor(racer.pid);
        const auto output = readWhole(racer.output);
        if (!accountIn(output).empty()) {
            ++stored;
        } else {
            EXPECT_EQ(output, storeFailure);
        }
    }
    EXPECT_EQ(stored, 8);
    EXPECT_EQ(itemsOf(502), 8u);
}

// Holds the store's own lock, so every store the service starts waits: work
// piles up behind it where a test can see it. A forked child shares the lock
// until it lets go of its copy (release()); it never unlocks it for the test.
class StoreLock {
public:
    explicit StoreLock(const fs::path& directory) : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
        EXPECT_GE(fd_, 0);
        EXPECT_EQ(::flock(fd_, LOCK_EX), 0);
    }
    ~StoreLock() { release(); }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

// A connection made by hand, to send calls without waiting for answers.
int rawConnect(const fs::path& socket) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(socket.native().begin(), socket.native().end(), address.sun_path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool rawCall(int fd, std::uint32_t id, const DirectProfileVault::Request& request) {
    const auto frame = xpc::encodeFrame(xpc::CallEnvelope{xpc::CallEnvelope::Kind::request, id,
                                                          DirectProfileVault::encode(request)}.encode());
    std::size_t done = 0;
    while (done < frame.size()) {
        const auto n = ::send(fd, frame.data() + done, frame.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The next frame's envelope kind (1 request, 2 reply, 3 unanswered); 0 when
// the service closed the connection, -1 when nothing came within `limit`.
int rawNextKind(int fd, std::chrono::milliseconds limit) {
    xpc::Bytes header(4);
    std::size_t have = 0;
    const auto until = std::chrono::steady_clock::now() + limit;
    xpc::Bytes body;
    std::size_t need = 4;
    while (have < need) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        pollfd p{fd, POLLIN, 0};
        if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return -1;
        auto& target = have < 4 ? header : body;
        const std::size_t offset = have < 4 ? have : have - 4;
        const auto n = ::recv(fd, target.data() + offset, (have < 4 ? 4 : need) - have, 0);
        if (n <= 0) return 0;
        have += static_cast<std::size_t>(n);
        if (have == 4 && need == 4) {
            const std::uint32_t length = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                                         (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
            if (length == 0) return -1;
            body.resize(length);
            need = 4 + length;
        }
    }
    return body[0];
}

TEST_F(VaultLab, AConnectionThatPilesUpCallsIsCutOffAndItsQueuedStoresNeverLand) {
    const auto socket = socketPath();
    StoreLock held(keychainDir());
    const int status = asRegisteredPeer(500, [&] {
        held.release();
        const int fd = rawConnect(socket);
        if (fd < 0) return 10;
        // Far more calls than anyone waits for; once the service has cut the
        // connection the sending fails.
        for (unsigned i = 0; i < 200; ++i) {
            if (!rawCall(fd, i + 1, DirectProfileVault::Request::store(profileText(), numberedIdentifier(i)))) break;
        }
        // No answer can come while the store is held, so the only thing to
        // read is the end of the connection.
        const int next = rawNextKind(fd, std::chrono::seconds(20));
        ::close(fd);
        return next == 0 ? 0 : 11;
    });
    EXPECT_EQ(status, 0) << "the connection was not cut off";
    held.release();
    EXPECT_EQ(client(501, {"check"}), "ok\n") << "the service stopped serving others";
    stopHost();
    // At most the store already running when the connection went can land.
    EXPECT_LE(itemsOf(500), 1u);
}

TEST_F(VaultLab, StoresQueuedByAConnectionThatClosesNeverLand) {
    const auto socket = socketPath();
    const auto idle = hostSockets();
    StoreLock held(keychainDir());
    // The caller stays alive (still the registered app) after it hangs up,
    // until the test is done with it.
    int done[2];
    int hungUp[2];
    ASSERT_EQ(::pipe2(done, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(hungUp, O_CLOEXEC), 0);
    const pid_t caller = ::fork();
    if (caller == 0) {
        held.release();
        ::close(done[1]);
        ::close(hungUp[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(500) != 0 || ::setuid(500) != 0) ::_exit(70);
        const int fd = rawConnect(socket);
        if (fd < 0) ::_exit(10);
        // One answered call first: the service has taken the connection.
        if (!rawCall(fd, 1, DirectProfileVault::Request::version()) || rawNextKind(fd, std::chrono::seconds(10)) != 2) {
            ::_exit(11);
        }
        for (unsigned i = 0; i < 3; ++i) {
            if (!rawCall(fd, i + 2, DirectProfileVault::Request::store(profileText(), numberedIdentifier(i)))) {
                ::_exit(12);
            }
        }
        ::close(fd);
        ::close(hungUp[1]);
        char ignored = 0;
        (void)::read(done[0], &ignored, 1);
        ::_exit(0);
    }
    ::close(done[0]);
    ::close(hungUp[1]);
    char ignored = 0;
    (void)::read(hungUp[0], &ignored, 1);  // end of file: the caller has hung up
    ::close(hungUp[0]);
    // The service has seen the connection end once it has closed its side.
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (hostSockets() > idle && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_EQ(hostSockets(), idle);
    held.release();
    stopHost();
    ::close(done[1]);
    EXPECT_EQ(waitFor(caller), 0);
    // The first store may have been running already; the queued ones never start.
    EXPECT_FALSE(fs::exists(itemPath("user/500/profile/" + numberedIdentifier(1))));
    EXPECT_FALSE(fs::exists(itemPath("user/500/profile/" + numberedIdentifier(2))));
    EXPECT_LE(itemsOf(500), 1u);
}

TEST_F(VaultLab, WorkQueuedByAllConnectionsTogetherIsBounded) {
    // Ten users, each within their own connection's bound, together ask for
    // more than the service queues; the surplus is refused at once, while
    // every store waits behind the held lock.
    constexpr int users = 10;
    constexpr int callsEach = 4;
    constexpr int bound = 32;
    const auto socket = socketPath();
    StoreLock held(keychainDir());
    std::vector<pid_t> children;
    std::vector<int> reports;
    for (int k = 0; k < users; ++k) {
        int pipe[2];
        ASSERT_EQ(::pipe2(pipe, O_CLOEXEC), 0);
        const uid_t uid = 700 + static_cast<uid_t>(k);
        const pid_t pid = ::fork();
        if (pid == 0) {
            held.release();
            ::close(pipe[0]);
            for (const int earlier : reports) ::close(earlier);
            if (::setgroups(0, nullptr) != 0 || ::setgid(uid) != 0 || ::setuid(uid) != 0) ::_exit(70);
            const int fd = rawConnect(socket);
            if (fd < 0) ::_exit(10);
            for (unsigned i = 0; i < callsEach; ++i) {
                if (!rawCall(fd, i + 1, DirectProfileVault::Request::store(profileText(), numberedIdentifier(i)))) {
                    ::_exit(11);
                }
            }
            // One letter per answer: 'r' refused at once, 'a' answered.
            for (int i = 0; i < callsEach; ++i) {
                const int kind = rawNextKind(fd, std::chrono::seconds(60));
                const char letter = kind == 3 ? 'r' : kind == 2 ? 'a' : 'x';
                (void)::write(pipe[1], &letter, 1);
                if (letter == 'x') ::_exit(12);
            }
            ::_exit(0);
        }
        ::close(pipe[1]);
        ::fcntl(pipe[0], F_SETFL, O_NONBLOCK);
        children.push_back(pid);
        reports.push_back(pipe[0]);
    }
    int refused = 0;
    int answered = 0;
    const auto collect = [&] {
        for (const int fd : reports) {
            char letter = 0;
            while (::read(fd, &letter, 1) == 1) {
                (letter == 'r' ? refused : answered) += 1;
            }
        }
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (refused + answered < users * callsEach - bound && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        collect();
    }
    EXPECT_EQ(answered, 0) << "a store got through the held lock";
    EXPECT_EQ(refused, users * callsEach - bound) << "the service queued more than its bound";
    held.release();
    for (const pid_t pid : children) EXPECT_EQ(waitFor(pid), 0);
    collect();
    for (const int fd : reports) ::close(fd);
    EXPECT_EQ(refused + answered, users * callsEach);
    std::size_t stored = 0;
    for (int k = 0; k < users; ++k) stored += itemsOf(700 + static_cast<uid_t>(k));
    EXPECT_EQ(stored, static_cast<std::size_t>(answered));
    EXPECT_EQ(client(500, {"check"}), "ok\n");
}

TEST_F(VaultLab, AProfileStoredWhileAnUpgradeReplacesTheServiceStaysUsable) {
    // The service runs from its install path, as a package installs it.
    const auto installed = copies() / "zavo-packet-tunnel";
    writeBundle("com.zavovpn.ZavoMac.PacketTunnelSystem", {installed.string()});
    stop(host_);
    startHost(installed);
    // The package manager unpacks the new version over it and restarts the
    // service only later; meanwhile the user imports a profile.
    copyProgram(ZAVO_VAULT_HOST, copies() / "zavo-packet-tunnel.dpkg-new", 0755);
    fs::rename(copies() / "zavo-packet-tunnel.dpkg-new", installed);
    ASSERT_TRUE(fs::read_symlink(fs::path("/proc") / std::to_string(host_) / "exe").string().ends_with(" (deleted)"));
    const auto account = accountIn(client(500, {"store", profileFile(profileText())}));
    ASSERT_FALSE(account.empty());
    const auto item = keychain::ItemFile::decode(readWhole(itemPath(account)));
    ASSERT_TRUE(item && item->access);
    EXPECT_EQ(item->access->trustedApplications, std::vector<std::string>{installed.string()});

    // After the restart, from the new file, the profile is the service's own.
    stop(host_);
    startHost(installed);
    SystemProfileVault::setKeychainDirectory(keychainDir());
    SystemProfileVault::setTrustedProgram(installed.string());
    EXPECT_EQ(SystemProfileVault::load(account), normalised());
    EXPECT_EQ(client(500, {"remove", account}), "ok\n");
    EXPECT_FALSE(fs::exists(itemPath(account)));
}

TEST_F(VaultLab, AProfileStoredUnderAReplacedServiceByAnEarlierVersionIsRecovered) {
    // What an earlier version wrote in that window: the kernel's text for the
    // replaced file. The restarted service reads and removes it.
    const auto account = "user/500/profile/" + std::string(identifier);
    {
        std::unique_ptr<keychain::SystemKeychain> store;
        ASSERT_EQ(keychain::SystemKeychain::open(keychainDir(), store, {}, "/planter"), 0);
        ASSERT_EQ(store->add(SystemProfileVault::service, account, normalised(),
                             {"Velkora VPN profile", {std::string(ZAVO_VAULT_HOST) + " (deleted)"}}),
                  0);
        ASSERT_EQ(store->add(SystemProfileVault::service, "user/500/profile/" + std::string(otherIdentifier),
                             normalised(), {"Velkora VPN profile", {"/tmp/zavo-packet-tunnel (deleted)"}}),
                  0);
    }
    SystemProfileVault::setKeychainDirectory(keychainDir());
    SystemProfileVault::setTrustedProgram(std::string(ZAVO_VAULT_HOST));
    EXPECT_EQ(SystemProfileVault::load(account), normalised());
    EXPECT_EQ(client(500, {"remove", account}), "ok\n");
    EXPECT_FALSE(fs::exists(itemPath(account)));
    // Another program's replaced file is not ours.
    EXPECT_EQ(client(500, {"remove", "user/500/profile/" + std::string(otherIdentifier)}), removeFailure);
}

// The same at the store itself, where most of the time goes into writing.
TEST(SystemKeychainUnderKill, AKilledWriterLeavesOldStateOrTheNewItem) {
    ScratchDirectory scratch;
    const auto directory = scratch.path() / "keychain";
    const std::string data(200'000, 'p');
    std::mt19937 random(11);
    for (int round = 0; round < 60; ++round) {
        const pid_t writer = ::fork();
        if (writer == 0) {
            std::unique_ptr<keychain::SystemKeychain> store;
            if (keychain::SystemKeychain::open(directory, store) != 0) ::_exit(1);
            for (int i = 0;; ++i) {
                store->add("svc", "round-" + std::to_string(round) + "-" + std::to_string(i), data,
                           {"d", {"/bin/true"}});
            }
        }
        // Most kills land within the first write; every tenth writer lives
        // long enough (a synced 200 kB write can take tens of milliseconds)
        // to finish items and be killed in the middle of a later one.
        const auto life = round % 10 == 9 ? std::chrono::microseconds(250'000)
                                          : std::chrono::microseconds(500 + random() % 5'000);
        std::this_thread::sleep_for(life);
        ::kill(writer, SIGKILL);
        waitFor(writer);
    }
    std::size_t items = 0;
    for (const auto& entry : fs::directory_iterator(directory)) {
        if (entry.path().filename().string().starts_with(".")) continue;
        ++items;
        const auto item = keychain::ItemFile::decode(readWhole(entry.path()));
        ASSERT_TRUE(item) << entry.path();
        EXPECT_EQ(item->data, data);
    }
    EXPECT_GT(items, 0u);
    std::unique_ptr<keychain::SystemKeychain> store;
    ASSERT_EQ(keychain::SystemKeychain::open(directory, store), 0);
    for (const auto& entry : fs::directory_iterator(directory)) {
        EXPECT_FALSE(entry.path().filename().string().starts_with(".tmp.")) << entry.path();
    }
    EXPECT_EQ(store->itemCount(), items);
}

}  // namespace
}  // namespace zavo

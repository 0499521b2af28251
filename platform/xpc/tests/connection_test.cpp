/*
 * Runs listeners and connections over real Unix sockets in a scratch directory and checks what
 * arrives, who the peer is, which limits hold and how connections end. Handlers fire on the
 * LoopThread and append strings to a mutex-guarded Events log; the test thread waits for a number
 * of entries, then compares a snapshot. Many tests put an EchoService behind the path and talk to
 * it through Connection, or through a raw descriptor when they need partial frames, floods or a
 * peer that does not read. Listeners are created and reset through loop.run, because their
 * destructor belongs on the loop's thread.
 */
#include "zavo/xpc/listener.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <condition_variable>
#include <fstream>

#include "test_support.hpp"

namespace zavo::xpc {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// A collector that tests wait on.
struct Events {
    // Guards log, which handlers append to while the test thread reads it.
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> log;

    void add(std::string event) {
        std::lock_guard lock(mutex);
        log.push_back(std::move(event));
        // Notifying with the mutex still held means a waiter cannot see the new entry, return and
        // destroy this object while notify_all is still using the condition variable.
        changed.notify_all();
    }
    // The count is a total since construction, not a number of new entries: after one event, every
    // later waitFor(1) returns at once. The predicate is checked before sleeping, so an event
    // logged earlier is not missed. More entries than asked for also satisfy it, so a test that
    // needs an exact number compares a snapshot. False means ten seconds passed without reaching
    // the count.
    bool waitFor(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, std::chrono::seconds(10), [&] { return log.size() >= count; });
    }
    // Hands out a copy, so the caller can compare it without the lock while handlers go on adding.
    std::vector<std::string> snapshot() {
        std::lock_guard lock(mutex);
        return log;
    }
};

// An echo service that records what it sees.
struct EchoService {
    // An exception from the Listener's constructor comes out of this one, through loop.run; the
    // test for live and foreign paths relies on that.
    EchoService(LoopThread& thread, const fs::path& path, Listener::Options options = {}) : loop(thread) {
        listener = loop.run([&] {
            return std::make_unique<Listener>(loop.io(), path, options, [this](const std::shared_ptr<Connection>& c) {
                // One entry per accepted connection, as "uid/pid". The destructor uses the number
                // of entries as the number of endings to wait for.
                peers.add(std::to_string(c->peer().uid) + "/" + std::to_string(c->peer().pid));
                // The connection holds this handler, so capturing a shared_ptr to it here would be
                // a cycle that keeps the connection alive. The weak pointer is locked for the
                // length of one echo.
                c->setMessageHandler([weak = std::weak_ptr(c)](Bytes body) {
                    if (auto self = weak.lock()) {
                        self->send(std::move(body));
                    }
                });
                c->setInvalidationHandler([this] { ends.add("invalidated"); });
                return true;
            });
        });
    }
    // The handlers point here: every accepted connection must have ended,
    // and the listener must go on the loop's thread, before this goes.
    ~EchoService() {
        // Runs on the test thread, which leaves the loop free to deliver the endings. With nothing
        // accepted the count is zero and this returns at once; a client left open costs the full
        // ten seconds, so tests close or invalidate theirs before the service goes out of scope.
        ends.waitFor(peers.snapshot().size());
        if (listener) {
            // Reset by hand because members are destroyed in reverse order: ends and peers would
            // otherwise go before the listener whose handlers write to them. The pointer is
            // already null when a test has reset the listener itself.
            loop.run([&] { listener.reset(); return 0; });
        }
    }
    // Only a reference, so a test declares its LoopThread before the service and it is destroyed
    // after it.
    LoopThread& loop;
    std::unique_ptr<Listener> listener;
    Events peers;
    Events ends;
};

// Gives a blocking descriptor that the caller must close, or -1 when nobody accepts connections at
// the path. No framing or limits apply on this side, so a test can write any bytes it likes.
int rawConnect(const fs::path& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Zeroed first: the copy below brings no terminator, so the NUL that ends the path comes from
    // here. The path must therefore be shorter than sun_path.
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::copy(path.native().begin(), path.native().end(), address.sun_path);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

TEST(Listener, CreatesTheSocketWithTheGivenModeAndRemovesItOnDestruction) {
    ScratchDirectory dir;
    LoopThread loop;
    const auto path = dir.path() / "svc.sock";
    for (const auto mode : {fs::perms::owner_read | fs::perms::owner_write,
                            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                fs::perms::group_write | fs::perms::others_read | fs::perms::others_write}) {
        {
            EchoService service(loop, path, {.mode = mode, .maxFrameSize = 1024});
            struct stat file {};
            // lstat does not follow links, so the path itself has to be the socket.
            ASSERT_EQ(::lstat(path.c_str(), &file), 0);
            EXPECT_TRUE(S_ISSOCK(file.st_mode));
            // bind alone would give 0777 less the umask, for example 0755 under 022. Matching 0600
            // and then 0666 exactly shows that the mode is set explicitly.
            EXPECT_EQ(file.st_mode & 0777, static_cast<mode_t>(mode));
            // Reset inside the scope so the removal can be checked apart from the service's
            // destructor, which then finds no listener.
            loop.run([&] { service.listener.reset(); return 0; });
        }
        // symlink_status looks at the name itself, so even a dangling link left there would count
        // as existing.
        EXPECT_FALSE(fs::exists(fs::symlink_status(path)));
    }
    // No temporary names are left behind.
    EXPECT_TRUE(fs::is_empty(dir.path()));
}

TEST(Listener, ReplacesAStaleSocketButNotALiveListenerOrAnotherFile) {
    ScratchDirectory dir;
    LoopThread loop;
    const auto path = dir.path() / "svc.sock";

    // A socket file whose listener has gone.
    {
        const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::copy(path.native().begin(), path.native().end(), address.sun_path);
        // bind creates the file and closing the descriptor does not remove it. What stays is a
        // socket file with nobody listening, as a process that died would leave it.
        ASSERT_EQ(::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        ::close(fd);
    }
    EchoService first(loop, path);
    const int probe = rawConnect(path);
    EXPECT_GE(probe, 0);
    ::close(probe);

    // A second listener on a live path fails and leaves the first one alone.
    try {
        EchoService second(loop, path);
        ADD_FAILURE() << "a live listener was replaced";
    } catch (const std::system_error& error) {
        // The errno tells the two refusals apart: EADDRINUSE for a live listener, EEXIST further
        // down for a file that is not a socket.
        EXPECT_EQ(error.code().value(), EADDRINUSE);
    }
    // Connecting once more shows that the failed construction neither removed nor replaced the
    // first listener's socket file.
    const int again = rawConnect(path);
    EXPECT_GE(again, 0);
    ::close(again);
    // The first listener must go before the next step: its destructor removes the socket file,
    // which frees the name for a regular file.
    loop.run([&] { first.listener.reset(); return 0; });

    std::ofstream(path) << "not a socket";
    try {
        EchoService third(loop, path);
        ADD_FAILURE() << "a regular file was replaced";
    } catch (const std::system_error& error) {
        EXPECT_EQ(error.code().value(), EEXIST);
    }
    // Reading the text back shows the file was left untouched, not merely that something still
    // exists under the name.
    std::ifstream in(path);
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "not a socket");
}

TEST(Connection, CarriesFramesBothWaysAndKnowsItsPeer) {
    ScratchDirectory dir;
    LoopThread loop;
    const auto path = dir.path() / "svc.sock";
    EchoService service(loop, path);

    std::error_code error;
    auto client = Connection::connect(loop.io(), path, {}, error);
    ASSERT_TRUE(client) << error.message();
    // The client sees the listening process, which is this one.
    EXPECT_EQ(client->peer().uid, ::getuid());
    EXPECT_EQ(client->peer().pid, ::getpid());
    EXPECT_TRUE(client->peer().alive());
    auto self = client->peer().executable();
    ASSERT_TRUE(self);
    // executable() reads /proc/<pid>/exe and the test reads the same link through /proc/self, so
    // both must name this test binary.
    EXPECT_EQ(self->path, fs::read_symlink("/proc/self/exe"));

    Events replies;
    // The handler is set before resume(), so no reply can arrive while there is nothing to take
    // it.
    client->setMessageHandler([&](Bytes body) { replies.add(text(body)); });
    client->resume();
    // The empty string is an edge case: its frame is a header announcing length 0, and it must
    // come back as an empty body instead of being dropped or taken for an end.
    for (const auto* message : {"", "hello", "again"}) {
        EXPECT_TRUE(client->send(bytes(message)));
    }
    ASSERT_TRUE(replies.waitFor(3));
    EXPECT_EQ(replies.snapshot(), (std::vector<std::string>{"", "hello", "again"}));
    ASSERT_TRUE(service.peers.waitFor(1));
    EXPECT_EQ(service.peers.snapshot()[0], std::to_string(::getuid()) + "/" + std::to_string(::getpid()));
    // Ends the connection from this side, so the service logs the ending its destructor waits for.
    client->invalidate();
}

TEST(Connection, OversizedOrTruncatedInputEndsOnlyThatConnection) {
    ScratchDirectory dir;
    LoopThread loop;
    const auto path = dir.path() / "svc.sock";
    EchoService service(loop, path, {.maxFrameSize = 32});

    std::error_code error;
    auto good = Connection::connect(loop.io(), path, {.maxFrameSize = 32}, error);
    ASSERT_TRUE(good);
    Events goodReplies;
    good->setMessageHandler([&](Bytes body) { goodReplies.add(text(body)); });
    good->resume();

    // Sending over our own cap is refused locally.
    EXPECT_FALSE(good->send(Bytes(33, 'x')));
    // A body of 33 bytes is one over the cap of 32. The refused send must leave the connection
    // usable, as the exchange at the end of the test confirms.
    EXPECT_TRUE(good->valid());

    const int bad = rawConnect(path);
    ASSERT_GE(bad, 0);
    const auto oversized = encodeFrame(Bytes(33, 'x'));
    // Writes only the header, which announces 33 bytes. The service has to hang up on the
    // announced length alone, without waiting for a body that never comes.
    ASSERT_EQ(::write(bad, oversized.data(), 4), 4);
    ASSERT_TRUE(service.ends.waitFor(1));
    char c = 0;
    EXPECT_EQ(::read(bad, &c, 1), 0);  // the service closed it
    ::close(bad);

    // The well-behaved client shares the listener with the one just cut off, so an answer here
    // shows that the failure stayed with one connection.
    EXPECT_TRUE(good->send(bytes("still here")));
    ASSERT_TRUE(goodReplies.waitFor(1));
    EXPECT_EQ(goodReplies.snapshot()[0], "still here");
    good->invalidate();
}

// A peer that keeps asking and never reads the answers must not make the
// service buffer without end: its connection is cut, everyone else is served.
TEST(Connection, PeerThatDoesNotReadIsCutOffAndOthersAreStillServed) {
    ScratchDirectory dir;
    LoopThread loop;
    const auto path = dir.path() / "svc.sock";
    // Each frame is within the 64 KiB frame limit, so only the queue cap can end this connection.
    // Four frames with headers make 4 * 61,444 = 245,776 bytes, under the cap of 262,144; a fifth
    // brings it to 307,220.
    constexpr std::size_t frameSize = 60 * 1024;
    constexpr std::size_t queueCap = 256 * 1024;
    EchoService service(loop, path, {.maxFrameSize = 64 * 1024, .maxQueuedBytes = queueCap});

    const int flooder = rawConnect(path);
    ASSERT_GE(flooder, 0);
    // Without a send timeout the blocking send below could hang the test for good if the service
    // stopped reading but kept the connection open.
    timeval timeout{10, 0};
    ::setsockopt(flooder, SOL_SOCKET, SO_SNDTIMEO, &timeout, sizeof timeout);
    const auto frame = encodeFrame(Bytes(frameSize, 'x'));
    // 12 MiB of echoes if nothing stops them; the service sees them all
    // unless it hangs up first.
    std::size_t sent = 0;
    for (int i = 0; i < 200; ++i) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error; the SIGPIPE would
        // otherwise kill the test program. That error is the expected way out of the loop.
        const auto n = ::send(flooder, frame.data(), frame.size(), MSG_NOSIGNAL);
        if (n < 0) {
            break;
        }
        // A send can take fewer bytes than asked, so the bytes actually taken are counted, not the
        // frames.
        sent += static_cast<std::size_t>(n);
    }
    pollfd hangup{flooder, POLLRDHUP, 0};
    ASSERT_EQ(::poll(&hangup, 1, 10'000), 1) << "the service still holds the connection";
    EXPECT_TRUE(hangup.revents & (POLLHUP | POLLRDHUP));
    ASSERT_TRUE(service.ends.waitFor(1));
    // What reached us is what the socket held when it was cut, far from
    // everything that was asked for.
    std::size_t received = 0;
    char buffer[64 * 1024];
    ssize_t n = 0;
    while ((n = ::read(flooder, buffer, sizeof buffer)) > 0) {
        received += static_cast<std::size_t>(n);
    }
    // A reset rather than an orderly end when our own flood was still unread.
    EXPECT_TRUE(n == 0 || errno == ECONNRESET) << std::strerror(errno);
    // An echo is as long as its request, so a service that answered everything would make the two
    // totals equal.
    EXPECT_LT(received, sent);
    ::close(flooder);

    std::error_code error;
    auto fresh = Connection::connect(loop.io(), path, {.maxFrameSize = 64 * 1024}, error);
    ASSERT_TRUE(fresh);
    Events replies;
    fresh->setMessageHandler([&](Bytes body) { replies.add(text(body)); });
    fresh->resume();
    EXPECT_TRUE(fresh->send(bytes("hello")));
    ASSERT_TRUE(replies.waitFor(1));
    EXPECT_EQ(replies.snapshot()[0], "hello");
    fresh->invalidate();
}

TEST(Connection, QueueCapNeverRefusesASingleMaximalFrame) {
    ScratchDirectory dir;
    LoopThread loop;
    const auto path = dir.path() / "svc.sock";
    // A cap below one frame would make the largest answer impossible.
    EchoService service(loop, path, {.maxFrameSize = 512 * 1024, .maxQueuedBytes = 1});
    const int client = rawConnect(path);
    ASSERT_GE(client, 0);
    const auto frame = encodeFrame(Bytes(512 * 1024, 'y'));
    // The whole frame can be sent before any reading, because the service echoes only once the
    // full body has arrived. With a queue cap of 1 byte, the 524,292-byte answer passes only if
    // one maximal frame is always allowed.
    ASSERT_EQ(::send(client, frame.data(), frame.size(), MSG_NOSIGNAL), static_cast<ssize_t>(frame.size()));
    Bytes echoed(frame.size());
    std::size_t got = 0;
    ssize_t n = 0;
    // A read may return part of the frame, so this collects until the expected size is reached.
    // The connection stays open, so there is no end of stream to wait for.
    while (got < echoed.size() && (n = ::read(client, echoed.data() + got, echoed.size() - got)) > 0) {
        got += static_cast<std::size_t>(n);
    }
    EXPECT_EQ(got, frame.size());
    EXPECT_TRUE(echoed == frame);
    ::close(client);
}

// sendAndClose(): the last frame arrives whole, even when it is far larger
// than the socket buffer, then the connection ends; nothing the peer sends
// after the message that triggered it is delivered.
TEST(Connection, SendAndCloseWritesTheLastFrameThenCloses) {
    // One reply size, and whether sendAndClose() should accept it.
    struct Case {
        std::size_t replySize;
        bool arrives;
    };
    constexpr std::size_t maxFrame = 2 * 1024 * 1024;
    // 1 MiB needs many writes, 3 bytes fit in one, and 2,097,153 bytes are one over the frame cap.
    // In the last case the reply is refused, yet the connection must still end, with nothing sent.
    for (const auto& c : {Case{1024 * 1024, true}, Case{3, true}, Case{maxFrame + 1, false}}) {
        SCOPED_TRACE(c.replySize);
        ScratchDirectory dir;
        LoopThread loop;
        const auto path = dir.path() / "svc.sock";
        Events seen;
        Events ends;
        // Written by the message handler on the loop's thread and read by the test thread, hence
        // atomic.
        std::atomic<bool> lateSendAccepted{false};
        auto listener = loop.run([&] {
            return std::make_unique<Listener>(
                loop.io(), path, Listener::Options{.maxFrameSize = maxFrame},
                [&](const std::shared_ptr<Connection>& connection) {
                    connection->setMessageHandler([&, weak = std::weak_ptr(connection)](Bytes body) {
                        seen.add(text(body));
                        if (auto self = weak.lock()) {
                            EXPECT_EQ(self->sendAndClose(Bytes(c.replySize, 'z')), c.arrives);
                            // Both calls come after sendAndClose() and must be refused, whether or
                            // not it accepted its reply. The second is tried only when the first
                            // was refused, so false means that both were.
                            lateSendAccepted = self->send(bytes("late")) || self->sendAndClose(bytes("late"));
                        }
                    });
                    connection->setInvalidationHandler([&] { ends.add("invalidated"); });
                    return true;
                });
        });
        const int client = rawConnect(path);
        ASSERT_GE(client, 0);
        // Both frames go out in a single send, so "second" can already be waiting on the service's
        // side while the handler for "first" runs. It must still not be delivered.
        Bytes two = encodeFrame(bytes("first"));
        const auto second = encodeFrame(bytes("second"));
        two.insert(two.end(), second.begin(), second.end());
        ASSERT_EQ(::send(client, two.data(), two.size(), MSG_NOSIGNAL), static_cast<ssize_t>(two.size()));
        // Read slowly at first, so the service has to wait for us.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        Bytes received;
        char buffer[64 * 1024];
        ssize_t n = 0;
        timeval timeout{10, 0};
        ::setsockopt(client, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
        while ((n = ::read(client, buffer, sizeof buffer)) > 0) {
            received.insert(received.end(), buffer, buffer + n);
        }
        // Zero is an orderly end of stream. A read timeout or a reset leaves n at -1 and fails
        // here.
        EXPECT_EQ(n, 0) << "the connection was not closed";
        // The expected totals are 1,048,580, 7 and 0 bytes: the header plus the reply, or nothing
        // at all for the refused one.
        EXPECT_EQ(received.size(), c.arrives ? frameHeaderSize + c.replySize : 0);
        EXPECT_TRUE(received == (c.arrives ? encodeFrame(Bytes(c.replySize, 'z')) : Bytes{}));
        ASSERT_TRUE(ends.waitFor(1));
        // Gives a wrongly delivered "second" time to show up in the log before it is compared.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(seen.snapshot(), (std::vector<std::string>{"first"}));
        EXPECT_FALSE(lateSendAccepted.load());
        ::close(client);
        loop.run([&] { listener.reset(); return 0; });
    }
}

TEST(Connection, LocalEndRunsOnlyInvalidationAndPeerEndRunsBothOnce) {
    ScratchDirectory dir;
    LoopThread loop;
    const auto path = dir.path() / "svc.sock";
    // This service hangs up on whoever sends it anything.
    auto listener = loop.run([&] {
        return std::make_unique<Listener>(loop.io(), path, Listener::Options{}, [](const std::shared_ptr<Connection>& c) {
            c->setMessageHandler([weak = std::weak_ptr(c)](Bytes) {
                if (auto self = weak.lock()) {
                    self->invalidate();
                }
            });
            return true;
        });
    });
    std::error_code error;

    auto local = Connection::connect(loop.io(), path, {}, error);
    ASSERT_TRUE(local);
    Events localEvents;
    local->setInterruptionHandler([&] { localEvents.add("interrupted"); });
    local->setInvalidationHandler([&] { localEvents.add("invalidated"); });
    local->resume();
    local->invalidate();
    // The repeated call checks that ending twice still runs the invalidation handler once.
    local->invalidate();
    ASSERT_TRUE(localEvents.waitFor(1));
    EXPECT_FALSE(local->send(bytes("late")));

    auto hungUp = Connection::connect(loop.io(), path, {}, error);
    ASSERT_TRUE(hungUp);
    Events peerEvents;
    hungUp->setInterruptionHandler([&] { peerEvents.add("interrupted"); });
    hungUp->setInvalidationHandler([&] { peerEvents.add("invalidated"); });
    hungUp->resume();
    ASSERT_TRUE(hungUp->send(bytes("bye")));
    ASSERT_TRUE(peerEvents.waitFor(2));
    // The peer has already ended this connection, so invalidating it now must add no third entry.
    hungUp->invalidate();

    // waitFor returns as soon as the count is reached; the pause leaves time for an extra event,
    // which the exact comparisons below would then catch.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(localEvents.snapshot(), (std::vector<std::string>{"invalidated"}));
    EXPECT_EQ(peerEvents.snapshot(), (std::vector<std::string>{"interrupted", "invalidated"}));
    loop.run([&] { listener.reset(); return 0; });
}

TEST(Connection, PeerExitRunsInterruptionThenInvalidation) {
    ScratchDirectory dir;
    LoopThread loop;
    const auto path = dir.path() / "svc.sock";
    Events events;
    auto listener = loop.run([&] {
        return std::make_unique<Listener>(loop.io(), path, Listener::Options{}, [&](const std::shared_ptr<Connection>& c) {
            c->setInterruptionHandler([&] { events.add("interrupted"); });
            c->setInvalidationHandler([&] { events.add("invalidated"); });
            return true;
        });
    });
    // The test peer connects, sends, waits for a reply that never comes; kill it.
    const pid_t child = ::fork();
    // Only the forking thread exists in the child, so the loop does not run there. The peer uses a
    // plain socket and leaves through _exit, which skips the destructors of the objects copied
    // from the parent.
    if (child == 0) {
        const int fd = rawConnect(path);
        const auto frame = encodeFrame(bytes("x"));
        (void)::write(fd, frame.data(), frame.size());
        ::pause();
        ::_exit(0);
    }
    // Lets the child connect and write before it is killed. The kernel then closes its socket, and
    // that is all the service sees of the exit.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
    ASSERT_TRUE(events.waitFor(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(events.snapshot(), (std::vector<std::string>{"interrupted", "invalidated"}));
    loop.run([&] { listener.reset(); return 0; });
}

TEST(Connection, RefusedConnectionsAreClosedAtOnce) {
    ScratchDirectory dir;
    LoopThread loop;
    const auto path = dir.path() / "svc.sock";
    // Counted on the loop's thread and read here at the end. Exactly 1 means the accept handler
    // was asked once for the one peer.
    std::atomic<int> offered{0};
    auto listener = loop.run([&] {
        return std::make_unique<Listener>(loop.io(), path, Listener::Options{}, [&](const std::shared_ptr<Connection>&) {
            ++offered;
            return false;
        });
    });
    const auto result = runProgram(ZAVO_XPC_TEST_PEER, {path.string(), "hello"});
    EXPECT_EQ(result.exitCode, 2);
    EXPECT_EQ(result.output, "");
    EXPECT_EQ(offered.load(), 1);
    loop.run([&] { listener.reset(); return 0; });
}

// True when the service closed `fd` within `ms` (EOF or reset).
bool closedBy(int fd, int ms) {
    // Only POLLRDHUP is requested, so waiting data alone does not end the wait, while hang-ups and
    // errors are reported regardless. A timeout counts as still open. The recv then needs end of
    // stream or an error, so unread data also gives false; MSG_DONTWAIT keeps it from blocking.
    pollfd hangup{fd, POLLRDHUP, 0};
    if (::poll(&hangup, 1, ms) != 1) return false;
    char byte = 0;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// A uid holds at most its share of connections: one more is closed as soon
// as it is accepted, another uid is still served, and a closed connection
// gives its place back.
TEST(Listener, ConnectionsPerUidAreCapped) {
    ScratchDirectory dir;
    LoopThread loop;
    const auto path = dir.path() / "svc.sock";
    ::chmod(dir.path().c_str(), 0755);
    // Connecting takes write permission on the socket file, so mode 0666 lets the second uid below
    // in. The directory was made searchable for the same reason.
    EchoService service(loop, path,
                        {.mode = fs::perms(0666), .maxFrameSize = 1024, .maxConnectionsPerUid = 2});
    const int first = rawConnect(path);
    const int second = rawConnect(path);
    // Both connections must have been accepted, and so counted, before the third one is made. The
    // third still connects, because the kernel completes connect() from the backlog; the cap shows
    // as a close afterwards.
    ASSERT_TRUE(service.peers.waitFor(2));
    const int third = rawConnect(path);
    EXPECT_TRUE(closedBy(third, 5000)) << "over the cap";
    EXPECT_FALSE(closedBy(first, 200));
    EXPECT_FALSE(closedBy(second, 0));
    ::close(third);

    // Only root can switch to another uid; without it this part is skipped and the rest of the
    // test still runs.
    if (::geteuid() == 0) {
        const std::string text = path.string();
        const pid_t child = ::fork();
        if (child == 0) {
            // Group first: once the uid has changed, the process may no longer change its gid. The
            // exit codes tell failures apart: 2 for the identity, 3 for connecting or sending, 4
            // for a wrong echo.
            if (::setresgid(64012, 64012, 64012) != 0 || ::setresuid(64012, 64012, 64012) != 0) ::_exit(2);
            const int fd = rawConnect(text);
            const Bytes frame = encodeFrame(Bytes{'h', 'i'});
            if (fd < 0 || ::write(fd, frame.data(), frame.size()) != ssize_t(frame.size())) ::_exit(3);
            Bytes echo(frame.size());
            ::_exit(::recv(fd, echo.data(), echo.size(), MSG_WAITALL) == ssize_t(echo.size()) && echo == frame ? 0 : 4);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "another uid is served";
    }

    ::close(first);
    ASSERT_TRUE(service.ends.waitFor(1));
    const int again = rawConnect(path);
    // The second connection is still open, so this one is again the uid's second of two. It stays
    // open only if the closed connection no longer counts.
    EXPECT_FALSE(closedBy(again, 300)) << "the place was given back";
    ::close(again);
    ::close(second);
}

// Out of descriptors, a waiting peer is closed (not left hanging) and the
// listener pauses instead of spinning on a socket that stays readable.
TEST(Listener, OutOfDescriptorsShedsPeersWithoutSpinning) {
#if defined(ZAVO_SANITIZE_UNDEFINED)
    GTEST_SKIP() << "UBSan checks each virtual call's object through a pipe, which the full descriptor table refuses";
#endif
    ScratchDirectory dir;
    LoopThread loop;
    const auto path = dir.path() / "svc.sock";
    EchoService service(loop, path, {.maxFrameSize = 1024});
    const std::string text = path.string();
    // Two pipes, made while descriptors can still be had: the peer reports through started, first
    // "s" and then "d", and waits on go for permission to begin.
    int started[2];
    int go[2];
    ASSERT_EQ(::pipe(started), 0);
    ASSERT_EQ(::pipe(go), 0);
    // A peer that connects again as soon as it is dropped. It starts only
    // once the service is out of descriptors: a first connection taken
    // while there were some would just sit there, idle, past the wait.
    const pid_t peer = ::fork();
    // Forked before the limit is lowered and the table filled, so the peer has its own descriptor
    // table and can go on opening sockets.
    if (peer == 0) {
        // Never outlives the test, whichever way the test ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        // The death signal covers only a parent that dies after prctl. One that had already gone
        // leaves the child adopted, typically by process 1, and this check catches that.
        if (::getppid() == 1) ::_exit(1);
        int dropped = 0;
        char signal = 0;
        if (::read(go[0], &signal, 1) != 1) ::_exit(1);
        (void)!::write(started[1], "s", 1);
        for (;;) {
            const int fd = rawConnect(text);
            if (fd < 0) continue;
            pollfd hangup{fd, POLLRDHUP, 0};
            // Only the first drop is reported, as one byte is all the parent waits for. A
            // connection left hanging for five seconds is not counted.
            if (::poll(&hangup, 1, 5000) == 1 && ++dropped == 1) (void)!::write(started[1], "d", 1);
            ::close(fd);
        }
    }
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    // Only the soft limit is lowered; with the hard limit unchanged, the saved value can be
    // restored without privilege.
    low.rlim_cur = 128;
    ::setrlimit(RLIMIT_NOFILE, &low);
    std::vector<int> held;
    // Opens files until open fails, which leaves no number free below the limit for an accepted
    // connection.
    for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) held.push_back(fd);
    ASSERT_EQ(::write(go[1], "g", 1), 1);

    char byte = 0;
    ASSERT_EQ(::read(started[0], &byte, 1), 1);
    // RUSAGE_SELF adds up all threads of this process, so it includes the loop's thread but not
    // the forked peer.
    rusage before{};
    ::getrusage(RUSAGE_SELF, &before);
    const auto begin = std::chrono::steady_clock::now();
    pollfd dropped{started[0], POLLIN, 0};
    const bool shed = ::poll(&dropped, 1, 5000) == 1;
    // Sleeps out the rest of the second even when the drop came early, so the CPU time always
    // covers at least one second.
    std::this_thread::sleep_until(begin + std::chrono::seconds(1));
    rusage after{};
    ::getrusage(RUSAGE_SELF, &after);
    auto seconds = [](const timeval& t) { return double(t.tv_sec) + double(t.tv_usec) / 1e6; };
    const double cpu = seconds(after.ru_utime) + seconds(after.ru_stime) - seconds(before.ru_utime) - seconds(before.ru_stime);

    // Descriptors, limit and peer are put back before the results are checked, so a failed
    // expectation does not leave later tests without descriptors.
    for (int fd : held) ::close(fd);
    ::setrlimit(RLIMIT_NOFILE, &saved);
    ::kill(peer, SIGKILL);
    ::waitpid(peer, nullptr, 0);
    for (int fd : {started[0], started[1], go[0], go[1]}) ::close(fd);
    EXPECT_TRUE(shed) << "the waiting peer was left hanging";
    // A spinning accept loop burns the whole second; pausing costs next to nothing.
    EXPECT_LT(cpu, 0.5) << "CPU seconds in one second out of descriptors";

    // Shows that the pause in accepting ends by itself: the same listener takes a new connection
    // and keeps it open.
    const int fresh = rawConnect(path);
    EXPECT_FALSE(closedBy(fresh, 300)) << "served again once descriptors are back";
    ::close(fresh);
}

}  // namespace
}  // namespace zavo::xpc

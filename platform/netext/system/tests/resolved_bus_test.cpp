// The D-Bus calls to systemd-resolved, checked against a fake of its
// Manager interface served on a private bus (our own dbus-daemon), so the
// messages are really marshalled and parsed.
#include "zavo/netext/system/resolved.hpp"

#include <gtest/gtest.h>

#include "private_bus.hpp"
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace zavo::netext::system {
namespace {

// The serving thread appends while the test thread reads, so calls is touched only under the
// mutex.
struct Seen {
    std::mutex mutex;
    std::vector<std::string> calls;
};

std::string hex(const void* data, size_t size) {
    std::string out;
    const auto* bytes = static_cast<const unsigned char*>(data);
    for (size_t i = 0; i < size; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", bytes[i]);
        out += b;
    }
    return out;
}

// The call is stored before the reply goes out, so once the client's method returns, the test is
// sure to find it. The empty reply matches the empty result signature in the vtable.
int record(void* userdata, sd_bus_message* m, std::string call) {
    auto* seen = static_cast<Seen*>(userdata);
    std::lock_guard lock(seen->mutex);
    seen->calls.push_back(std::move(call));
    return sd_bus_reply_method_return(m, "");
}

int onSetLinkDNS(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int32_t index = 0;
    int rc = sd_bus_message_read(m, "i", &index);
    std::string call = "SetLinkDNS " + std::to_string(index);
    rc = rc < 0 ? rc : sd_bus_message_enter_container(m, 'a', "(iay)");
    // Entering a struct gives 1 while elements remain, 0 at the end of the array and a negative
    // value on error. Each struct must be left again before the next can be entered.
    while (rc >= 0 && (rc = sd_bus_message_enter_container(m, 'r', "iay")) > 0) {
        int32_t family = 0;
        const void* bytes = nullptr;
        size_t size = 0;
        sd_bus_message_read(m, "i", &family);
        sd_bus_message_read_array(m, 'y', &bytes, &size);
        sd_bus_message_exit_container(m);
        // The bytes belong to the message, so they are turned into text here, before the handler
        // returns.
        call += " " + std::to_string(family) + ":" + hex(bytes, size);
    }
    // sd-bus answers a negative return with an error reply, so a malformed message fails at the
    // client and is not recorded.
    if (rc < 0) return rc;
    return record(userdata, m, call);
}

int onSetLinkDomains(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int32_t index = 0;
    int rc = sd_bus_message_read(m, "i", &index);
    std::string call = "SetLinkDomains " + std::to_string(index);
    rc = rc < 0 ? rc : sd_bus_message_enter_container(m, 'a', "(sb)");
    const char* name = nullptr;
    // sd-bus stores a D-Bus boolean as an int; a C++ bool would be too small for the write.
    int routing = 0;
    while (rc >= 0 && (rc = sd_bus_message_read(m, "(sb)", &name, &routing)) > 0) {
        // A routing-only domain gets the "~" prefix that resolved's own configuration uses, so
        // ("lan", false) is noted as "lan" and (".", true) as "~.".
        call += std::string(" ") + (routing ? "~" : "") + name;
    }
    if (rc < 0) return rc;
    return record(userdata, m, call);
}

int onSetLinkDefaultRoute(sd_bus_message* m, void* userdata, sd_bus_error*) {
    int32_t index = 0;
    int enable = 0;
    if (int rc = sd_bus_message_read(m, "ib", &index, &enable); rc < 0) return rc;
    return record(userdata, m, "SetLinkDefaultRoute " + std::to_string(index) + (enable ? " yes" : " no"));
}

// Two indexes are reserved for failures: 999 plays a link that has vanished and 666 a refusal.
// Neither is recorded.
int onRevertLink(sd_bus_message* m, void* userdata, sd_bus_error* error) {
    int32_t index = 0;
    if (int rc = sd_bus_message_read(m, "i", &index); rc < 0) return rc;
    if (index == 999) return sd_bus_error_set(error, "org.freedesktop.resolve1.NoSuchLink", "Link 999 not known");
    if (index == 666) return sd_bus_error_set(error, "org.freedesktop.DBus.Error.AccessDenied", "Access denied");
    return record(userdata, m, "RevertLink " + std::to_string(index));
}

// The signatures must match what the client marshals, or sd-bus rejects the call before a handler
// runs. The unprivileged flag lets callers in without sd-bus's own capability check.
const sd_bus_vtable kManager[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("SetLinkDNS", "ia(iay)", "", onSetLinkDNS, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDomains", "ia(sb)", "", onSetLinkDomains, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("SetLinkDefaultRoute", "ib", "", onSetLinkDefaultRoute, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_METHOD("RevertLink", "i", "", onRevertLink, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

class ResolvedBus : public testing::PrivateBus {
protected:
    // Hides the base method of the same name, hence the qualified call. The pointer to seen_ is
    // what the handlers receive as userdata.
    void startService() {
        PrivateBus::startService("org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                                 "org.freedesktop.resolve1.Manager", kManager, &seen_);
    }

    // Returns a copy, so the caller can compare it after the lock is released.
    std::vector<std::string> calls() {
        std::lock_guard lock(seen_.mutex);
        return seen_.calls;
    }

    Seen seen_;
};

TEST_F(ResolvedBus, UnavailableUntilSomeoneOwnsTheName) {
    auto control = makeResolvedLinkControlAt(address_);
    EXPECT_FALSE(control->available());
    startService();
    // The same control object must notice the new owner, so the earlier "no" must not stick.
    EXPECT_TRUE(control->available());
}

TEST_F(ResolvedBus, LinkSettingsArriveAsResolvedReadsThem) {
    startService();
    auto control = makeResolvedLinkControlAt(address_);
    ASSERT_TRUE(control->available());
    EXPECT_FALSE(control->setLinkDNS(7, {*IPAddress::parse("192.0.2.53"), *IPAddress::parse("2001:db8::53")}));
    EXPECT_FALSE(control->setLinkDomains(7, {{".", true}}));
    EXPECT_FALSE(control->setLinkDomains(8, {{"corp.example.com", true}, {"lan", false}}));
    EXPECT_FALSE(control->setLinkDefaultRoute(7, true));
    EXPECT_FALSE(control->revertLink(7));
    EXPECT_EQ(calls(), (std::vector<std::string>{
                           "SetLinkDNS 7 2:c0000235 10:20010db8000000000000000000000053",
                           "SetLinkDomains 7 ~.",
                           "SetLinkDomains 8 ~corp.example.com lan",
                           "SetLinkDefaultRoute 7 yes",
                           "RevertLink 7",
                       }));
}

TEST_F(ResolvedBus, ErrorsNameTheirCause) {
    startService();
    auto control = makeResolvedLinkControlAt(address_);
    // The fake does answer with NoSuchLink here; the client has to turn that one error into
    // success, while AccessDenied below must come through.
    EXPECT_FALSE(control->revertLink(999)) << "a link resolved no longer knows is already reverted";
    auto denied = control->revertLink(666);
    ASSERT_TRUE(denied);
    EXPECT_NE(denied->find("AccessDenied"), std::string::npos) << *denied;
}

// In a lab's network namespace the system's resolved is never used: its
// interface indexes are not ours.
TEST(ResolvedBusAbsent, LabNamespaceMeansUnavailable) {
    if (::geteuid() != 0 || (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/usr/bin/ip", X_OK) != 0)) {
        GTEST_SKIP() << "needs root and iproute2 for a network namespace";
    }
    EXPECT_TRUE(inInitialNetworkNamespace());
    // The pid keeps test runs going on at the same time from using the same namespace name.
    const std::string name = "zresolved" + std::to_string(::getpid());
    if (std::system(("ip netns add " + name + " 2>/dev/null").c_str()) != 0) GTEST_SKIP() << "no network namespaces";
    // Deletes the namespace on every way out of the test, skips and failed assertions included.
    // The child leaves through _exit, which runs no destructors, so only the parent deletes it.
    struct Remove {
        std::string name;
        ~Remove() { std::system(("ip netns del " + name).c_str()); }
    } remove{name};
    // Entering the namespace happens in a child, so the test process itself stays where it was for
    // the tests that follow.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int ns = ::open(("/run/netns/" + name).c_str(), O_RDONLY | O_CLOEXEC);
        // Exit code 77 keeps "could not enter" apart from a failed check, which gives 1; the
        // parent turns it into a skip.
        if (ns < 0 || ::setns(ns, CLONE_NEWNET) != 0) ::_exit(77);
        const bool inside = inInitialNetworkNamespace();
        const bool usable = makeSystemResolvedLinkControl()->available();
        ::_exit(!inside && !usable ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit status to read.
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "cannot enter the namespace";
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(ResolvedBusAbsent, NoBusMeansUnavailable) {
    auto control = makeResolvedLinkControlAt("unix:path=/nonexistent/zavo/bus");
    EXPECT_FALSE(control->available());
    // Here true means an error came back: without a bus, a setting must fail visibly and not pass
    // as applied.
    EXPECT_TRUE(control->setLinkDNS(1, {}));
}

}  // namespace
}  // namespace zavo::netext::system

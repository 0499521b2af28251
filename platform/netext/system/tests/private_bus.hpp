// A private D-Bus (our own dbus-daemon) with a fake system service served
// on a thread of its own, so calls are really marshalled and parsed.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

extern char** environ;

namespace zavo::netext::system::testing {

// A derived fixture calls startService from the test body once its vtable and userdata exist. The
// userdata must stay valid until TearDown has joined the serving thread, so a member of the
// derived fixture will do.
class PrivateBus : public ::testing::Test {
protected:
    void SetUp() override {
        if (::access("/usr/bin/dbus-daemon", X_OK) != 0) GTEST_SKIP() << "dbus-daemon is not installed";
        char pattern[] = "/tmp/zavo-bus-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        dir_ = pattern;
        address_ = "unix:path=" + (dir_ / "bus").string();
        std::ofstream(dir_ / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig><type>custom</type><listen>" << address_ << "</listen><auth>EXTERNAL</auth>"
               "<policy context=\"default\"><allow user=\"*\"/><allow own=\"*\"/><allow send_destination=\"*\"/>"
               "<allow receive_sender=\"*\"/></policy></busconfig>\n";
        const std::string config = "--config-file=" + (dir_ / "bus.conf").string();
        const char* argv[] = {"dbus-daemon", config.c_str(), "--nofork", "--nopidfile", nullptr};
        ASSERT_EQ(::posix_spawn(&daemon_, "/usr/bin/dbus-daemon", nullptr, nullptr, const_cast<char**>(argv), environ), 0);
        // The socket file appearing is the sign that the daemon listens. 500 polls of 10 ms give
        // it about 5 seconds.
        for (int i = 0; i < 500 && !std::filesystem::exists(dir_ / "bus"); ++i) ::usleep(10000);
        ASSERT_TRUE(std::filesystem::exists(dir_ / "bus")) << "the private bus did not come up";
    }

    // googletest calls this even when SetUp skipped or failed part way, so each step copes with
    // what was never started. The service goes first because its thread still talks to the daemon.
    void TearDown() override {
        stopService();
        // The pid is still 0 when nothing was spawned, and kill(0) would signal our whole process
        // group.
        if (daemon_ > 0) {
            ::kill(daemon_, SIGTERM);
            ::waitpid(daemon_, nullptr, 0);
        }
        if (!dir_.empty()) std::filesystem::remove_all(dir_);
    }

    // Serves `vtable` at `path`/`interface` under the well-known `name`.
    void startService(const char* name, const char* path, const char* interface, const sd_bus_vtable* vtable,
                      void* userdata) {
        ASSERT_GE(sd_bus_new(&service_), 0);
        ASSERT_GE(sd_bus_set_address(service_, address_.c_str()), 0);
        ASSERT_GE(sd_bus_set_bus_client(service_, 1), 0);
        ASSERT_GE(sd_bus_start(service_), 0);
        ASSERT_GE(sd_bus_add_object_vtable(service_, nullptr, path, interface, vtable, userdata), 0);
        // The name comes after the object, so a client that sees the name owned can already call
        // it. The thread starts last, as a connection must not be used from two threads at once.
        ASSERT_GE(sd_bus_request_name(service_, name, 0), 0);
        serving_ = std::thread([this] {
            while (!stop_) {
                int rc = sd_bus_process(service_, nullptr);
                if (rc < 0) break;
                // Waits at most 50 ms (given in microseconds), which bounds how long an idle
                // thread takes to notice stop_.
                if (rc == 0) sd_bus_wait(service_, 50 * 1000);
            }
        });
    }

    void stopService() {
        // The flag is never cleared, so a fixture can serve only once. The join must precede the
        // unref, since the thread uses the connection.
        stop_ = true;
        if (serving_.joinable()) serving_.join();
        if (service_ != nullptr) sd_bus_flush_close_unref(service_);
        service_ = nullptr;
    }

    std::filesystem::path dir_;
    std::string address_;
    pid_t daemon_ = 0;
    sd_bus* service_ = nullptr;
    std::thread serving_;
    std::atomic<bool> stop_{false};
};

}  // namespace zavo::netext::system::testing

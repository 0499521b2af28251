// systemd-resolved's per-link DNS settings over sd-bus.
#include "zavo/netext/system/resolved.hpp"

#include <cstring>
#include <systemd/sd-bus.h>

namespace zavo::netext::system {

namespace {

// Sends per-link DNS settings to systemd-resolved as synchronous D-Bus method calls on one system
// bus connection, opened on first use and kept until the object goes. Each setter supplies only a
// function that appends its arguments; a shared helper builds the message, sends it, waits for the
// reply and turns a failure into text. No value returned means the call succeeded. The
// availability check uses the same connection but asks the bus itself.
constexpr const char* kService = "org.freedesktop.resolve1";
constexpr const char* kPath = "/org/freedesktop/resolve1";
constexpr const char* kManager = "org.freedesktop.resolve1.Manager";

class SystemResolvedLinkControl final : public ResolvedLinkControl {
public:
    ~SystemResolvedLinkControl() override {
        if (bus_ != nullptr) sd_bus_flush_close_unref(bus_);
    }

    bool available() override {
        // Without a bus this is a plain false, and the next call tries to connect again.
        if (!connect()) return false;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        // sd-bus stores a D-Bus boolean as an int, so a C++ bool here would be overrun.
        int owned = 0;
        const int rc = sd_bus_call_method(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                          "NameHasOwner", &error, &reply, "s", kService);
        if (rc >= 0) sd_bus_message_read(reply, "b", &owned);
        sd_bus_message_unref(reply);
        sd_bus_error_free(&error);
        return rc >= 0 && owned != 0;
    }

    std::optional<std::string> setLinkDNS(int interfaceIndex, const std::vector<IPAddress>& servers) override {
        return call("SetLinkDNS", [&](sd_bus_message* m) {
            // The first negative rc skips every later step, and call() then drops the half-built
            // message unsent.
            int rc = sd_bus_message_append(m, "i", interfaceIndex);
            if (rc >= 0) rc = sd_bus_message_open_container(m, 'a', "(iay)");
            for (const auto& server : servers) {
                if (rc >= 0) rc = sd_bus_message_open_container(m, 'r', "iay");
                if (rc >= 0) rc = sd_bus_message_append(m, "i", server.family);
                // The length must agree with the family: an IPv4 server goes out as family 2 with
                // the first 4 bytes, an IPv6 one with all 16.
                if (rc >= 0) rc = sd_bus_message_append_array(m, 'y', &server.bytes, server.family == AF_INET ? 4 : 16);
                if (rc >= 0) rc = sd_bus_message_close_container(m);
            }
            if (rc >= 0) rc = sd_bus_message_close_container(m);
            return rc;
        });
    }

    std::optional<std::string> setLinkDomains(int interfaceIndex, const std::vector<LinkDomain>& domains) override {
        return call("SetLinkDomains", [&](sd_bus_message* m) {
            int rc = sd_bus_message_append(m, "i", interfaceIndex);
            if (rc >= 0) rc = sd_bus_message_open_container(m, 'a', "(sb)");
            for (const auto& domain : domains) {
                if (rc >= 0) rc = sd_bus_message_append(m, "(sb)", domain.name.c_str(), domain.routingOnly ? 1 : 0);
            }
            if (rc >= 0) rc = sd_bus_message_close_container(m);
            return rc;
        });
    }

    std::optional<std::string> setLinkDefaultRoute(int interfaceIndex, bool enable) override {
        return call("SetLinkDefaultRoute",
                    [&](sd_bus_message* m) { return sd_bus_message_append(m, "ib", interfaceIndex, enable ? 1 : 0); });
    }

    std::optional<std::string> revertLink(int interfaceIndex) override {
        auto failed = call("RevertLink", [&](sd_bus_message* m) { return sd_bus_message_append(m, "i", interfaceIndex); });
        // Matches the D-Bus error name that call() puts into its text, so that text must keep the
        // name. A link already gone has nothing left to revert.
        if (failed && failed->find("NoSuchLink") != std::string::npos) return std::nullopt;
        return failed;
    }

private:
    bool connect() {
        if (bus_ != nullptr) return true;
        // On failure bus_ stays null, which is what makes a later call try again.
        return sd_bus_open_system(&bus_) >= 0;
    }

    template <typename Fill>
    std::optional<std::string> call(const char* method, Fill fill) {
        if (!connect()) return std::string("no system bus for ") + method;
        sd_bus_message* message = nullptr;
        int rc = sd_bus_message_new_method_call(bus_, &message, kService, kPath, kManager, method);
        if (rc >= 0) rc = fill(message);
        if (rc < 0) {
            sd_bus_message_unref(message);
            return std::string(method) + ": " + std::strerror(-rc);
        }
        sd_bus_error error = SD_BUS_ERROR_NULL;
        sd_bus_message* reply = nullptr;
        rc = sd_bus_call(bus_, message, 0, &error, &reply);
        std::optional<std::string> result;
        if (rc < 0) {
            // The text is copied before sd_bus_error_free releases the strings. Without a message
            // from the bus, the errno in rc explains the failure.
            result = std::string(method) + ": " + (error.name != nullptr ? error.name : "") + " " +
                     (error.message != nullptr ? error.message : std::strerror(-rc));
        }
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(message);
        return result;
    }

    sd_bus* bus_ = nullptr;
};

}  // namespace

std::unique_ptr<ResolvedLinkControl> makeSystemResolvedLinkControl() {
    return std::make_unique<SystemResolvedLinkControl>();
}

}  // namespace zavo::netext::system

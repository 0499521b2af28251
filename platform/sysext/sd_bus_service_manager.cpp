// systemd's manager interface over the system bus, through sd-bus.
#include <systemd/sd-bus.h>

#include "zavo/sysext/systemd_backend.hpp"

namespace zavo::sysext {

namespace {

constexpr const char* destination = "org.freedesktop.systemd1";
constexpr const char* managerPath = "/org/freedesktop/systemd1";
constexpr const char* managerInterface = "org.freedesktop.systemd1.Manager";
constexpr const char* unitInterface = "org.freedesktop.systemd1.Unit";

// Copies the strings, so the caller can free the sd_bus_error afterwards. Without a name only the
// negative return code is left: -110 becomes "errno 110".
ServiceManagerBus::BusError busError(const sd_bus_error& error, int result) {
    if (error.name) return {error.name, error.message ? error.message : ""};
    return {"org.freedesktop.DBus.Error.Failed", "errno " + std::to_string(-result)};
}

class SdBusServiceManager : public ServiceManagerBus {
public:
    // Takes over the caller's reference to the bus; the destructor flushes, closes and releases
    // it.
    explicit SdBusServiceManager(sd_bus* bus) : bus_(bus) {}
    ~SdBusServiceManager() override { sd_bus_flush_close_unref(bus_); }

    // Asks the manager for the unit's object path, then reads the properties from that object one
    // call at a time, so the fields are not one atomic snapshot.
    std::variant<UnitState, BusError> unitState(const std::string& unit) override {
        sd_bus_error error{};  // the empty error, as SD_BUS_ERROR_NULL (a C compound literal)
        sd_bus_message* reply = nullptr;
        // LoadUnit also answers for units that are not loaded yet.
        int r = sd_bus_call_method(bus_, destination, managerPath, managerInterface, "LoadUnit", &error, &reply, "s",
                                   unit.c_str());
        if (r < 0) {
            auto e = busError(error, r);
            sd_bus_error_free(&error);
            return e;
        }
        const char* path = nullptr;
        r = sd_bus_message_read(reply, "o", &path);
        // The path points into the reply message, so it is copied before the reply is released.
        const std::string objectPath = r >= 0 && path ? path : "";
        sd_bus_message_unref(reply);
        if (objectPath.empty()) return BusError{"org.freedesktop.DBus.Error.InvalidArgs", "no unit path"};
        UnitState state;
        for (auto [name, out] : {std::pair<const char*, std::string*>{"LoadState", &state.loadState},
                                 std::pair<const char*, std::string*>{"ActiveState", &state.activeState}}) {
            // sd-bus allocates this string and the caller must free it, hence the copy into the
            // state followed by free.
            char* value = nullptr;
            r = sd_bus_get_property_string(bus_, destination, objectPath.c_str(), unitInterface, name, &error, &value);
            if (r < 0) {
                auto e = busError(error, r);
                sd_bus_error_free(&error);
                return e;
            }
            *out = value;
            free(value);
        }
        // For type 'b' sd-bus writes a whole int, so this must not be a bool.
        int reload = 0;
        r = sd_bus_get_property_trivial(bus_, destination, objectPath.c_str(), unitInterface, "NeedDaemonReload",
                                        &error, 'b', &reload);
        // A failed read of this property is not fatal: it counts as no reload needed, and the two
        // states already read are still returned.
        if (r < 0) sd_bus_error_free(&error);
        state.needDaemonReload = r >= 0 && reload != 0;
        return state;
    }

    // Each step runs only if the one before succeeded, so the first failure falls through to the
    // single cleanup at the end; the unref calls accept pointers that are still null. The call
    // timeout is in microseconds: 5 * 60 * 1000 * 1000 is 300,000,000, or five minutes.
    std::optional<BusError> startUnit(const std::string& unit) override {
        sd_bus_error error{};  // the empty error, as SD_BUS_ERROR_NULL (a C compound literal)
        sd_bus_message* call = nullptr;
        sd_bus_message* reply = nullptr;
        int r = sd_bus_message_new_method_call(bus_, &call, destination, managerPath, managerInterface, "StartUnit");
        if (r >= 0) r = sd_bus_message_append(call, "ss", unit.c_str(), "replace");
        // Without this flag systemd would refuse a call that needs authorization instead of
        // letting polkit prompt the user.
        if (r >= 0) r = sd_bus_message_set_allow_interactive_authorization(call, 1);
        // A person may take a while to answer polkit's prompt.
        if (r >= 0) r = sd_bus_call(bus_, call, 5ULL * 60 * 1000 * 1000, &error, &reply);
        // No error means systemd accepted the start job, not that the unit is active; activate
        // polls unitState for that.
        std::optional<BusError> result;
        if (r < 0) result = busError(error, r);
        sd_bus_error_free(&error);
        sd_bus_message_unref(reply);
        sd_bus_message_unref(call);
        return result;
    }

private:
    sd_bus* bus_;
};

}  // namespace

// Returns null when the bus cannot be opened. SystemdBackend::submit turns a null bus into a
// NoServer failure.
std::unique_ptr<ServiceManagerBus> systemBus() {
    sd_bus* bus = nullptr;
    if (sd_bus_open_system(&bus) < 0) return nullptr;
    return std::make_unique<SdBusServiceManager>(bus);
}

}  // namespace zavo::sysext

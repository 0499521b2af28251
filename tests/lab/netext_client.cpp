// The control socket's client library as a command, for lab scripts.
//   netext-client SOCKET save DESCRIPTION [SETTINGS.json] [fail]   prints the identifier
//   netext-client SOCKET list                                  "<identifier> <status>" per line
//   netext-client SOCKET start|stop|remove ID
//   netext-client SOCKET status ID                             "<status> [<error domain> <code>]"
//   netext-client SOCKET message ID HEX                        the answer in hex, or "none"
//   netext-client SOCKET watch                                 one status per line, until killed
//   netext-client SOCKET crowd N                               N clients at once, each lists; "served N"
//   netext-client SOCKET garbage N                             N raw connections with malformed frames
// Failures print the error's domain, code and text and exit with 1.
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>
#include <iterator>
#include <random>
#include <thread>

#include <systemd/sd-bus.h>

#include <asio/executor_work_guard.hpp>

#include "zavo/netext/tunnel_control.hpp"

using namespace zavo::netext;

namespace {

// Put into the configuration that the save command builds, so whatever save stores through this
// tool names this provider.
constexpr const char* labProvider = "com.zavovpn.ZavoMac.LabTunnel";

// Prints to standard output, not standard error, so a script reads failures from the same stream
// as results. It never returns, which lets callers go on to use a result without a second test.
[[noreturn]] void fail(const PlatformError& error) {
    std::printf("error %s %lld %s\n", error.domain.c_str(), static_cast<long long>(error.code),
                error.localizedDescription.c_str());
    std::exit(1);
}

// Turns one callback-style client call into a blocking one. `start` receives the completion
// callback, and the loop then runs on this thread until that callback has stored a value. T may
// itself be an optional: with an optional error, the outer optional says whether an answer came
// and the inner one whether it was an error, so success is a set outer value holding an empty
// inner one.
template <typename T>
T await(asio::io_context& io, std::function<void(std::function<void(T)>)> start) {
    std::optional<T> result;
    start([&](T value) { result = std::move(value); });
    // An io_context that has run out of work stays stopped, and run_one_for would return 0 at
    // once. The restart makes repeated use of the same context possible.
    io.restart();
    // The 15 seconds apply to each wait for a handler, not to the whole call, so a steady flow of
    // other events can extend it. Zero means that the time passed or no work was left; both are
    // reported below as a lost connection.
    while (!result && io.run_one_for(std::chrono::seconds(15)) > 0) {
    }
    if (!result) fail(control::makeError(control::ErrorCode::connectionLost));
    return std::move(*result);
}

// For calls whose only outcome is an optional error: an empty one lets the command go on, a set
// one ends the process.
void check(const std::optional<PlatformError>& error) {
    if (error) fail(*error);
}

std::string hex(const Bytes& bytes) {
    std::string text;
    // Two digits and the terminating null. The zero padding keeps the width fixed, so a byte of 10
    // becomes "0a" and unhex can split the text again.
    char buffer[3];
    for (auto b : bytes) {
        std::snprintf(buffer, sizeof buffer, "%02x", b);
        text += buffer;
    }
    return text;
}

// Reads two digits per byte: "0aff" gives 10 and 255. Empty text gives no bytes, and an unpaired
// last digit is dropped, so "abc" gives the single byte 0xab.
Bytes unhex(const std::string& text) {
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) bytes.push_back(uint8_t(std::stoi(text.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Returns a connected descriptor that the caller must close, or -1. It bypasses the client library
// because that would only send well-formed frames.
int rawConnect(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::snprintf(address.sun_path, sizeof address.sun_path, "%s", path.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        return -1;
    }
    // Bounds each read in sendGarbage: if the service neither answers nor closes for ten seconds,
    // read returns -1 instead of blocking for good.
    timeval timeout{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);
    return fd;
}

// Malformed input of several kinds; true when the service answered with an
// error or closed the connection, as it should.
bool sendGarbage(const std::string& path, int kind, std::mt19937& random) {
    const int fd = rawConnect(path);
    if (fd < 0) return false;
    std::string frame;
    // The frame's length prefix, four bytes with the highest first: 1000 becomes 00 00 03 e8.
    const auto header = [](uint32_t n) {
        return std::string{char(n >> 24), char(n >> 16), char(n >> 8), char(n)};
    };
    std::string body;
    switch (kind % 4) {
        case 0:  // random bytes
            for (int i = 0; i < 64; ++i) body.push_back(char(random()));
            frame = header(uint32_t(body.size())) + body;
            break;
        case 1:  // JSON of the wrong shape
            body = R"({"id":1,"op":"start","identifier":["x"]})";
            frame = header(uint32_t(body.size())) + body;
            break;
        case 2:  // a length over the cap
            // Only the prefix is sent. The service has to reject the length itself, without
            // waiting for a body.
            frame = header(0x7fffffff);
            break;
        case 3:  // a frame cut short, then silence from our side
            body = R"({"id":1,"op":"loadAll")";
            // Announces 1000 bytes but carries 22, then closes at once. No answer is read, so true
            // here means only that the connection was made.
            frame = header(1000) + body;
            ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
            ::close(fd);
            return true;
    }
    ::send(fd, frame.data(), frame.size(), MSG_NOSIGNAL);
    char buffer[4096];
    ssize_t n;
    std::string answer;
    while ((n = ::read(fd, buffer, sizeof buffer)) > 0) answer.append(buffer, size_t(n));
    ::close(fd);
    // The read loop ends well only at end of file. An error reply is therefore not enough: the
    // service must also close the connection afterwards.
    if (n < 0) return false;  // timed out: the service kept a bad connection open
    // Closing without a word is accepted only for the oversized length; random bytes and misshapen
    // JSON must get an error reply.
    if (answer.empty()) return kind % 4 == 2;
    // Skips the answer's own four-byte length prefix and decodes the rest as a single message.
    const auto message = control::decodeServerMessage(answer.substr(4));
    return message && std::holds_alternative<control::Reply>(*message) &&
           std::get<control::Reply>(*message).error.has_value();
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: netext-client SOCKET COMMAND ...\n");
        return 2;
    }
    const std::string path = argv[1];
    const std::string command = argv[2];
    const std::vector<std::string> args(argv + 3, argv + argc);
    asio::io_context io;
    // Built before the command is looked at, so it also exists for crowd, garbage and
    // announce-sleep, which don't use it.
    SocketTunnelControl client(io, path);
    using Error = std::optional<PlatformError>;

    if (command == "save" && !args.empty()) {
        TunnelConfiguration configuration;
        configuration.localizedDescription = args[0];
        configuration.enabled = true;
        ProviderDictionary dictionary{{"schemaVersion", ProviderValue::integer(2)}};
        // A "-" holds the place of the settings file, so that the third word can be given without
        // one: save NAME - fail.
        if (args.size() >= 2 && args[1] != "-") {
            std::ifstream in(args[1], std::ios::binary);
            const std::string json((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            dictionary.emplace("labNetworkSettings", ProviderValue::data(Bytes(json.begin(), json.end())));
        }
        if (args.size() >= 3 && args[2] == "fail") dictionary.emplace("labFailStart", ProviderValue::boolean(true));
        // Shares its position with "fail", so one save can ask for either but not both.
        const bool disconnectOnSleep = args.size() >= 3 && args[2] == "disconnect-on-sleep";
        configuration.protocolConfiguration =
            TunnelProviderProtocol{labProvider, "203.0.113.10", disconnectOnSleep, dictionary};
        using Result = std::variant<TunnelConfiguration, PlatformError>;
        const auto result = await<Result>(io, [&](auto done) { client.save(configuration, done); });
        if (auto* error = std::get_if<PlatformError>(&result)) fail(*error);
        // The identifier comes from the returned configuration; the one sent above had none set
        // here.
        std::printf("%s\n", std::get<TunnelConfiguration>(result).identifier.c_str());
    } else if (command == "list") {
        using Result = std::variant<std::vector<ConfigurationWithStatus>, PlatformError>;
        const auto result = await<Result>(io, [&](auto done) { client.loadAll(done); });
        if (auto* error = std::get_if<PlatformError>(&result)) fail(*error);
        for (const auto& entry : std::get<std::vector<ConfigurationWithStatus>>(result)) {
            std::printf("%s %d\n", entry.configuration.identifier.c_str(), int(entry.connection.status));
        }
    } else if ((command == "start" || command == "stop" || command == "remove") && args.size() == 1) {
        // Exactly one of the three branches must run. A command added to the condition above but
        // not here would never call `done`, and await would end with a lost connection.
        check(await<Error>(io, [&](auto done) {
            if (command == "start") client.startTunnel(args[0], std::nullopt, done);
            if (command == "stop") client.stopTunnel(args[0], done);
            if (command == "remove") client.remove(args[0], done);
        }));
    } else if (command == "status" && args.size() == 1) {
        using Result = std::variant<ConnectionInfo, PlatformError>;
        const auto result = await<Result>(io, [&](auto done) { client.status(args[0], done); });
        if (auto* error = std::get_if<PlatformError>(&result)) fail(*error);
        const auto& info = std::get<ConnectionInfo>(result);
        std::printf("%d", int(info.status));
        if (info.lastDisconnectError) {
            std::printf(" %s %lld", info.lastDisconnectError->domain.c_str(),
                        static_cast<long long>(info.lastDisconnectError->code));
        }
        std::printf("\n");
    } else if (command == "message" && args.size() == 2) {
        using Result = std::variant<std::optional<Bytes>, PlatformError>;
        const auto result =
            await<Result>(io, [&](auto done) { client.sendProviderMessage(args[0], unhex(args[1]), done); });
        if (auto* error = std::get_if<PlatformError>(&result)) fail(*error);
        const auto& answer = std::get<std::optional<Bytes>>(result);
        // "none" means no answer value at all; an answer of zero bytes prints an empty line.
        std::printf("%s\n", answer ? hex(*answer).c_str() : "none");
    } else if (command == "set-preferences" && args.size() == 3) {
        // Only the exact word "on" sets a flag; anything else clears it.
        control::ServicePreferences values{args[1] == "on", args[2] == "on"};
        check(await<Error>(io, [&](auto done) { client.setPreferences(args[0], values, done); }));
    } else if (command == "announce-sleep" && args.size() == 1) {
        // Stands in for logind on a private bus (SOCKET is its address):
        // owns its name and announces sleep ("on") or wake ("off").
        sd_bus* bus = nullptr;
        // The order matters: the address and client mode must be set before the start, and the
        // name is requested before the signal so that listeners matching on that sender accept it.
        // The first failing step skips the rest.
        if (sd_bus_new(&bus) < 0 || sd_bus_set_address(bus, path.c_str()) < 0 || sd_bus_set_bus_client(bus, 1) < 0 ||
            sd_bus_start(bus) < 0 || sd_bus_request_name(bus, "org.freedesktop.login1", 0) < 0 ||
            sd_bus_emit_signal(bus, "/org/freedesktop/login1", "org.freedesktop.login1.Manager", "PrepareForSleep",
                               "b", int(args[0] == "on")) < 0) {
            std::fprintf(stderr, "cannot announce on %s\n", path.c_str());
            return 1;
        }
        // Emitting may only queue the signal; the flush writes it out before the process exits.
        sd_bus_flush_close_unref(bus);
    } else if (command == "preferences") {
        using Result = std::variant<control::ServicePreferences, PlatformError>;
        const auto result = await<Result>(io, [&](auto done) { client.preferences(done); });
        if (auto* error = std::get_if<PlatformError>(&result)) fail(*error);
        const auto& values = std::get<control::ServicePreferences>(result);
        std::printf("auto=%d block=%d\n", int(values.autoconnect), int(values.blockWithoutVPN));
    } else if (command == "diagnose") {
        using Result = std::variant<control::Diagnosis, PlatformError>;
        const auto result = await<Result>(io, [&](auto done) { client.diagnose(done); });
        if (auto* error = std::get_if<PlatformError>(&result)) fail(*error);
        const auto& d = std::get<control::Diagnosis>(result);
        // The drop field is derived by searching the rules text for "policy drop"; record tells
        // only whether a settings record is present.
        std::printf("guard=%d drop=%d blocking=%d wanted=%d record=%d other=%d auto=%d block=%d\n",
                    int(d.guardInPlace), int(d.guardRules.find("policy drop") != std::string::npos), int(d.blocking),
                    int(d.tunnelWanted), int(d.settingsRecord.has_value()), int(d.preferencesOfAnotherUser),
                    int(d.preferences.autoconnect), int(d.preferences.blockWithoutVPN));
    } else if (command == "watch") {
        // Installed before subscribing, so that a connection lost during the subscription is
        // covered too. Losing the service ends watch with status 0.
        client.setDisconnectHandler([] {
            std::printf("lost\n");
            std::fflush(stdout);
            std::exit(0);
        });
        check(await<Error>(io, [&](auto done) {
            client.subscribe(
                [](const control::StatusEvent& event) {
                    std::printf("%d\n", int(event.connection.status));
                    std::fflush(stdout);
                },
                done);
        }));
        std::printf("subscribed\n");
        // Output to a pipe or file is buffered in blocks, so without the flush a waiting script
        // would not see the line in time.
        std::fflush(stdout);
        // Keeps run() from returning while no handler is pending; watch ends through the
        // disconnect handler or a signal.
        auto guard = asio::make_work_guard(io);
        io.restart();
        io.run();
    } else if (command == "crowd" && args.size() == 1) {
        // Every client connects and asks before any answer is read.
        const int count = std::stoi(args[0]);
        // Keeps each client alive until the counting is over. When the vector grows, only the
        // pointers move, not the clients.
        std::vector<std::unique_ptr<SocketTunnelControl>> clients;
        int served = 0;
        int failed = 0;
        for (int i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<SocketTunnelControl>(io, path));
            clients.back()->loadAll([&](auto result) {
                (std::holds_alternative<PlatformError>(result) ? failed : served)++;
            });
        }
        io.restart();
        // Stops once all have answered, or when 30 seconds pass without any handler running.
        // Clients still unanswered are in neither count: of 50, "served 47 failed 1" leaves two
        // silent, and the exit status is 1.
        while (served + failed < count && io.run_one_for(std::chrono::seconds(30)) > 0) {
        }
        std::printf("served %d failed %d\n", served, failed);
        return served == count ? 0 : 1;
    } else if (command == "garbage" && args.size() == 1) {
        const int count = std::stoi(args[0]);
        std::vector<std::future<bool>> results;
        int handled = 0;
        // Eight connections at a time.
        for (int i = 0; i < count; i += 8) {
            for (int j = i; j < std::min(count, i + 8); ++j) {
                // The index picks the kind of garbage and seeds the generator, so runs repeat
                // exactly and a full batch holds each of the four kinds twice. Each task has its
                // own generator and shares only the path, which it just reads.
                results.push_back(std::async(std::launch::async, [&path, j] {
                    std::mt19937 own{static_cast<unsigned>(j)};
                    return sendGarbage(path, j, own);
                }));
            }
            // get() blocks until its task is done, so the next batch starts only after this one:
            // 20 connections go as 8, 8 and 4. The futures are then cleared because each can be
            // read only once.
            for (auto& result : results) handled += result.get() ? 1 : 0;
            results.clear();
        }
        std::printf("handled %d of %d\n", handled, count);
        return handled == count ? 0 : 1;
    } else {
        // Also reached by a known command with the wrong number of arguments, such as start
        // without an identifier.
        std::fprintf(stderr, "netext-client: unknown command\n");
        return 2;
    }
    return 0;
}

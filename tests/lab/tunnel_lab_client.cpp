// Saves a configuration of the routing provider through the service's control
// socket, and asks a running tunnel for its statistics, for the tunnel lab.
//   tunnel-lab-client SOCKET save ACCOUNT [--mode smart|full|sites]
//        [--split full|include|exclude] [--route CIDR]... [--no-bypass]
//        [--service ID]... [--site DOMAIN]... [--schema N]     prints the identifier
//   tunnel-lab-client SOCKET stats ID     the statistics reply as JSON, or "none"
//   tunnel-lab-client KEYCHAIN_DIR plant ACCOUNT FILE PROGRAM
//        as root, writes FILE as the service's item of ACCOUNT, readable by
//        PROGRAM, without the vault's checks (a profile the vault would refuse,
//        as an earlier version might have left it)
// Failures print "error <domain> <code> <text>" and exit with 1.
#include <asio/io_context.hpp>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "zavo/bundle/bundle_info.hpp"
#include "zavo/netext/tunnel_control.hpp"
#include "zavo/profile_import/zavo_provider_metadata.hpp"
#include "zavo/keychain/item_file.hpp"
#include "zavo/vault/system_profile_vault.hpp"

using namespace zavo;
using namespace zavo::netext;

namespace {

// Prints to standard output, so a calling script reads the failure from the same stream as a
// result. std::exit ends the process without unwinding main, so its locals, the io_context and the
// client among them, are not destroyed.
[[noreturn]] void fail(const PlatformError& error) {
    std::printf("error %s %lld %s\n", error.domain.c_str(), static_cast<long long>(error.code),
                error.localizedDescription.c_str());
    std::exit(1);
}

// Exits with 2 and writes to standard error, which keeps a wrong call apart from an error that
// fail reports with 1.
[[noreturn]] void usage(const char* what) {
    std::fprintf(stderr, "tunnel-lab-client: %s\n", what);
    std::exit(2);
}

// Turns a callback operation into a blocking call: start gets a callback that fills result, and
// the loop runs handlers until it is set. T has to be named by the caller, since it can't be
// deduced from a lambda. The callback refers to the local result, which is sound while await is on
// the stack.
template <typename T>
T await(asio::io_context& io, const std::function<void(std::function<void(T)>)>& start) {
    std::optional<T> result;
    start([&](T value) { result = std::move(value); });
    // The 20 seconds limit the wait for each handler, not the whole call. run_one_for returns 0 on
    // a timeout and also when the context has no work left, so either ends the loop. A callback
    // that start invokes directly skips it.
    while (!result && io.run_one_for(std::chrono::seconds(20)) > 0) {
    }
    if (!result) fail({"lab", 1, "no answer"});
    return std::move(*result);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 4) usage("SOCKET save ACCOUNT [options] | SOCKET stats ID");
    const std::string command = argv[2];
    // Handled before the socket client is made, because argv[1] is a directory for this command.
    if (command == "plant") {
        if (argc != 6) usage("KEYCHAIN_DIR plant ACCOUNT FILE PROGRAM");
        std::ifstream in(argv[4], std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        keychain::ItemFile item;
        item.service = std::string(SystemProfileVault::service);
        item.account = argv[3];
        item.access = keychain::Access{std::string(SystemProfileVault::accessDescription), {argv[5]}};
        item.data = text.str();
        // The file name is derived from the service and account, so both must be set on the item
        // first.
        const std::filesystem::path path = std::filesystem::path(argv[1]) / keychain::itemFileName(item.service, item.account);
        // The item is written beside its final path, so the rename stays within one directory and
        // the final name never shows a half-written item.
        const auto temporary = path.string() + ".plant";
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            out << item.encode();
            // Flushing here brings write errors to light; the destructor would close the stream
            // without reporting them.
            if (!out.flush()) usage("cannot write the item");
        }
        // The mode is set before the rename, so the item is already limited to its owner when it
        // appears under its final name.
        std::filesystem::permissions(temporary, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
        std::filesystem::rename(temporary, path);
        std::printf("ok\n");
        return 0;
    }
    asio::io_context io;
    // Declared after io, so it is destroyed before the context it was built on.
    SocketTunnelControl client(io, argv[1]);

    if (command == "save") {
        auto dictionary = ZavoProviderMetadata::importDictionary(argv[3]);
        RoutingSettings routing = RoutingSettings::defaultSettings();
        SplitTunnelPolicy policy = SplitTunnelPolicy::defaultPolicy();
        bool routingGiven = false;
        bool servicesGiven = false;
        std::optional<int64_t> schema;
        for (int i = 4; i < argc; ++i) {
            const std::string option = argv[i];
            // Moves the loop's own index, so the value isn't read as an option: with "--mode
            // smart" at 4 and 5, i becomes 5 and the loop goes on at 6.
            const auto next = [&]() -> std::string {
                if (i + 1 >= argc) usage(("missing value of " + option).c_str());
                return argv[++i];
            };
            if (option == "--mode") {
                const auto mode = routingModeFromRawValue(next());
                if (!mode) usage("unknown mode");
                routing.mode = *mode;
                routingGiven = true;
            } else if (option == "--split") {
                const auto value = next();
                policy.mode = value == "include"   ? SplitTunnelMode::includeOnly
                              : value == "exclude" ? SplitTunnelMode::excludeSelected
                                                   : SplitTunnelMode::fullVPN;
            } else if (option == "--route") {
                policy.selectedRoutes.push_back(CIDRRoute::parse(next()));
            } else if (option == "--no-bypass") {
                policy.bypassLocalNetworks = false;
            } else if (option == "--service") {
                // Only the first --service drops the default services; later ones add to the list
                // given on the command line.
                if (!servicesGiven) routing.services.clear();
                servicesGiven = true;
                routing.services.insert(next());
                routingGiven = true;
            } else if (option == "--site") {
                routing = routing.addingSite(next());
                routingGiven = true;
            } else if (option == "--schema") {
                schema = std::stoll(next());
            } else {
                usage(("unknown option " + option).c_str());
            }
        }
        std::optional<ProviderDictionary> stored = std::move(dictionary);
        // Without --mode, --service or --site the routing argument is empty. The split options
        // alone don't count, as they change only the policy.
        ZavoProviderMetadata::saveRoutingChoice(stored, policy,
                                                routingGiven ? std::optional(routing) : std::nullopt);
        // Must follow saveRoutingChoice, so that the number from --schema replaces any version
        // already in the dictionary.
        if (schema) stored->insert_or_assign(std::string(ZavoProviderMetadata::schemaVersion), ProviderValue::integer(*schema));

        TunnelConfiguration configuration;
        configuration.localizedDescription = "Velkora Connect";
        configuration.enabled = true;
        configuration.protocolConfiguration =
            TunnelProviderProtocol{std::string(extensionBundleIdentifier), "203.0.113.1", false, std::move(stored)};
        using Result = std::variant<TunnelConfiguration, PlatformError>;
        // The identifier printed below comes from the configuration in the reply; the local one is
        // sent without setting any.
        const auto result = await<Result>(io, [&](auto done) { client.save(configuration, done); });
        if (auto* error = std::get_if<PlatformError>(&result)) fail(*error);
        std::printf("%s\n", std::get<TunnelConfiguration>(result).identifier.c_str());
        return 0;
    }
    if (command == "stats") {
        using Result = std::variant<std::optional<Bytes>, PlatformError>;
        const auto result =
            await<Result>(io, [&](auto done) { client.sendProviderMessage(argv[3], Bytes{0x01}, done); });
        if (auto* error = std::get_if<PlatformError>(&result)) fail(*error);
        const auto& answer = std::get<std::optional<Bytes>>(result);
        // An empty optional is a valid reply and prints "none", unlike a PlatformError, which has
        // already ended the program. The temporary string lives until printf returns.
        std::printf("%s\n", answer ? std::string(answer->begin(), answer->end()).c_str() : "none");
        return 0;
    }
    usage("unknown command");
}

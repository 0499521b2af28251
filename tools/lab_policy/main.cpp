// lab-policy: prints the routing core's policy document for a lab run.
//
//   lab-policy --resources DIR --mode smart|sites|full [--direct-ipv6]
//              [--ru-cidr CIDR]... [--direct-domain NAME]...
//              [--service ID]... [--service-cidr ID=CIDR]... [--site DOMAIN]...
//
// The document is compiled by the same code the service process uses
// (RoutingCatalog::nativePolicyJSON) over the shipped catalog in DIR, with
// three lab substitutions: the Russian networks are replaced by the --ru-cidr
// list (a lab cannot route to the real ones), --direct-domain names are added
// to the catalog's direct names, and --service-cidr adds a network to a
// built-in service, so a lab can list a network of its own in mode "sites".
// Errors are printed with the description the app would show; exit code 1.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "zavo/routing/native_policy.hpp"
#include "zavo/routing/routing_catalog.hpp"
#include "zavo/routing/routing_settings.hpp"

namespace {

int usage() {
    std::fprintf(stderr,
                 "usage: lab-policy --resources DIR --mode smart|sites|full [--direct-ipv6]\n"
                 "                  [--ru-cidr CIDR]... [--direct-domain NAME]... [--service ID]...\n"
                 "                  [--service-cidr ID=CIDR]... [--site DOMAIN]...\n");
    return 2;
}

struct ServiceNetwork {
    std::string service;
    std::string cidr;
};

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path resources;
    std::string mode;
    bool directIPv6 = false;
    std::vector<std::string> ruCIDRs;
    std::vector<std::string> directDomains;
    std::vector<ServiceNetwork> serviceNetworks;
    zavo::RoutingSettings settings;
    settings.services.clear();

    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        const bool hasValue = i + 1 < argc;
        if (arg == "--direct-ipv6") {
            directIPv6 = true;
        } else if (!hasValue) {
            return usage();
        } else if (arg == "--resources") {
            resources = argv[++i];
        } else if (arg == "--mode") {
            mode = argv[++i];
        } else if (arg == "--ru-cidr") {
            ruCIDRs.emplace_back(argv[++i]);
        } else if (arg == "--direct-domain") {
            directDomains.emplace_back(argv[++i]);
        } else if (arg == "--service") {
            settings.services.insert(argv[++i]);
        } else if (arg == "--service-cidr") {
            const std::string value = argv[++i];
            const auto eq = value.find('=');
            if (eq == std::string::npos) return usage();
            serviceNetworks.push_back({value.substr(0, eq), value.substr(eq + 1)});
        } else if (arg == "--site") {
            settings.customSites.push_back({argv[++i], true});
        } else {
            return usage();
        }
    }
    const auto parsedMode = zavo::routingModeFromRawValue(mode);
    if (resources.empty() || !parsedMode) return usage();
    settings.mode = *parsedMode;

    zavo::RoutingCatalog::PolicySources sources;
    sources.services = [&] {
        auto catalog = zavo::RoutingCatalog::load(resources);
        catalog.directDomains.insert(catalog.directDomains.end(), directDomains.begin(), directDomains.end());
        for (const auto& extra : serviceNetworks) {
            for (auto& service : catalog.services) {
                if (service.id == extra.service) service.cidrs.push_back(extra.cidr);
            }
        }
        return catalog;
    };
    sources.russianNetworks = [&] {
        // Provenance stays the shipped snapshot's; only the networks are the lab's.
        auto snapshot = zavo::RoutingCatalog::russianNetworks(resources);
        snapshot.cidrs = ruCIDRs;
        return snapshot;
    };
    try {
        const std::string json = zavo::RoutingCatalog::nativePolicyJSON(settings, directIPv6, sources);
        std::fwrite(json.data(), 1, json.size(), stdout);
        std::fputc('\n', stdout);
    } catch (const zavo::RoutingValidationError& e) {
        std::fprintf(stderr, "lab-policy: %s\n", e.errorDescription().c_str());
        return 1;
    } catch (const zavo::RoutingCatalogError& e) {
        std::fprintf(stderr, "lab-policy: %s\n", e.errorDescription().c_str());
        return 1;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "lab-policy: %s\n", e.what());
        return 1;
    }
    return 0;
}

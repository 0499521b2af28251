// The routing policy document as the extension hands it to the core: parsing
// must never crash and fails only with the policy's own errors; whatever
// parses must decide names and addresses taken from the input the same way by
// hashing as by scanning every rule, and must honour the rules it was given.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "zavo/engine/policy.hpp"

namespace {

using zavo::net::IPAddress;
using zavo::engine::Policy;

void check(bool condition) {
    if (!condition)
        std::abort();
}

void decideBothWays(const Policy& policy, std::string_view host, const std::optional<IPAddress>& ip) {
    const bool via = policy.ViaVPN(host, ip);
    check(via == policy.ViaVPNLinear(host, ip));
    if (policy.Mode == "full")
        check(via);
    const std::string name = zavo::engine::NormalizeHost(host);
    check(policy.selected(name) == policy.selectedLinear(name));
}

// Addresses inside and just outside a rule's network.
std::vector<std::optional<IPAddress>> addressesNear(std::string_view rule) {
    std::vector<std::optional<IPAddress>> addresses;
    const auto prefix = zavo::engine::parsePrefixRule(rule);
    if (!prefix)
        return addresses;
    IPAddress a = prefix->address;
    addresses.emplace_back(a);
    a.bytes[a.length() - 1] ^= 1;
    addresses.emplace_back(a);
    a.bytes[0] ^= 0x80;
    addresses.emplace_back(a);
    if (!prefix->address.v6) {
        IPAddress mapped;
        mapped.v6 = true;
        mapped.bytes[10] = mapped.bytes[11] = 0xFF;
        for (int i = 0; i < 4; ++i)
            mapped.bytes[static_cast<std::size_t>(12 + i)] =
                prefix->address.bytes[static_cast<std::size_t>(i)];
        addresses.emplace_back(mapped);
    }
    return addresses;
}

bool containedByScan(const std::vector<std::string>& rules, IPAddress a) {
    bool mapped = a.v6;
    for (std::size_t i = 0; i < 12 && mapped; ++i)
        mapped = a.bytes[i] == (i < 10 ? 0 : 0xFF);
    if (mapped) {
        IPAddress v4;
        for (std::size_t i = 0; i < 4; ++i)
            v4.bytes[i] = a.bytes[12 + i];
        a = v4;
    }
    for (const std::string& rule : rules) {
        const auto prefix = zavo::engine::parsePrefixRule(rule);
        if (prefix && prefix->contains(a))
            return true;
    }
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::shared_ptr<const Policy> policy;
    try {
        policy = zavo::engine::ParsePolicy(text);
    } catch (const zavo::engine::PolicyError& error) {
        check(error.errorDescription() == error.what());
        return 0;
    }

    // Addresses: none, the networks' own addresses and neighbours, raw input bytes.
    std::vector<std::optional<IPAddress>> addresses{std::nullopt};
    std::size_t taken = 0;
    for (const auto* list : {&policy->VPNCIDRs, &policy->RUCIDRs}) {
        for (const std::string& rule : *list) {
            if (++taken > 16)
                break;
            for (auto& a : addressesNear(rule))
                addresses.push_back(a);
        }
    }
    if (size >= 16) {
        IPAddress raw;
        raw.v6 = true;
        for (std::size_t i = 0; i < 16; ++i)
            raw.bytes[i] = data[size - 16 + i];
        addresses.emplace_back(raw);
        raw.v6 = false;
        addresses.emplace_back(raw);
    }
    for (const auto& a : addresses) {
        if (a && policy->vpnIPs.contains(*a))
            check(policy->ViaVPN("", a));
    }
    // Prefix sets against scanning their rules, where the lists are short.
    for (const auto& [set, list] :
         {std::pair{&policy->vpnIPs, &policy->VPNCIDRs}, std::pair{&policy->ruIPs, &policy->RUCIDRs}}) {
        if (list->size() > 64)
            continue;
        for (const auto& a : addresses) {
            if (a)
                check(set->contains(*a) == containedByScan(*list, *a));
        }
    }

    // Names: the rules themselves and variations of them, and pieces of the input.
    std::vector<std::string> names{"", ".", "x", "X."};
    taken = 0;
    for (const auto* list : {&policy->VPNDomains, &policy->VPNExactDomains, &policy->DirectDomains}) {
        for (const std::string& rule : *list) {
            if (++taken > 24)
                break;
            names.push_back(rule);
            names.push_back("a." + rule + ".");
            names.push_back("x" + rule);
            names.push_back(rule.substr(rule.size() / 2));
        }
    }
    for (std::size_t start = 0; start < size && names.size() < 160; start += 1 + size / 32) {
        names.emplace_back(text.substr(start, 1 + (start * 7) % 40));
    }
    for (const std::string& rule : policy->VPNDomains) {
        check(policy->selected(rule) && policy->ViaVPN("sub." + rule + ".", std::nullopt));
    }

    std::size_t next = 0;
    for (const std::string& name : names) {
        decideBothWays(*policy, name, addresses[next++ % addresses.size()]);
        decideBothWays(*policy, name, std::nullopt);
    }
    return 0;
}

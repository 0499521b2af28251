/*
 * Wraps a name lookup so that its last good answer survives on disk. Each call runs the inner
 * resolver first, then reads the JSON list from the state directory under a mutex. A non-empty
 * answer is stored as numeric text if that changes the list; a failed or empty one is replaced by
 * the stored text, converted back to socket addresses. The list is read afresh on each call, and
 * its order doubles as the age of the names, which eviction relies on.
 */
#include "zavo/tunnel/endpoint_memory.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <nlohmann/json.hpp>

#include "zavo/netext/system/applied_record.hpp"

namespace zavo {

namespace {

using json = nlohmann::json;
using AWGUserspaceConfigurationBuilder::ResolvedAddress;
namespace sys = netext::system;

constexpr std::size_t kMaxNames = 16;
constexpr std::size_t kMaxAddresses = 8;

// The port is left out. A family other than IPv4 or IPv6 gives an empty string, which the resolver
// below skips.
std::string addressText(const ResolvedAddress& resolved) {
    char text[INET6_ADDRSTRLEN] = {};
    if (resolved.address.ss_family == AF_INET) {
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(&resolved.address)->sin_addr, text, sizeof text);
    } else if (resolved.address.ss_family == AF_INET6) {
        inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(&resolved.address)->sin6_addr, text, sizeof text);
    }
    return text;
}

// A remembered address for `port`, converted as the system resolver
// converts its answers, but never asking anyone (numeric host and port only).
std::optional<ResolvedAddress> numericAddress(const std::string& text, const std::string& port, bool allowIPv6) {
    addrinfo hints{};
    // With AF_INET a remembered IPv6 text fails to convert, so an address stored while IPv6 was
    // allowed is not handed out when it is not.
    hints.ai_family = allowIPv6 ? AF_UNSPEC : AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    hints.ai_protocol = IPPROTO_UDP;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo* answers = nullptr;
    if (::getaddrinfo(text.c_str(), port.c_str(), &hints, &answers) != 0) return std::nullopt;
    std::optional<ResolvedAddress> out;
    if (answers->ai_addr && answers->ai_addrlen <= sizeof(sockaddr_storage)) {
        out.emplace();
        std::memcpy(&out->address, answers->ai_addr, answers->ai_addrlen);
        out->length = answers->ai_addrlen;
    }
    ::freeaddrinfo(answers);
    return out;
}

// What is remembered: [{"name": ..., "addresses": [...]}, ...], the name
// looked up last at the end; anything that does not read is no memory at all.
json load(const std::filesystem::path& directory) {
    std::string text;
    if (sys::readSmallFile(directory / kEndpointMemoryFileName, text, 64 * 1024) != sys::ReadResult::ok) {
        return json::array();
    }
    // With false as the third argument a syntax error gives a discarded value instead of an
    // exception.
    json memory = json::parse(text, nullptr, false);
    if (memory.is_discarded() || !memory.is_array()) return json::array();
    return memory;
}

json::iterator entryFor(json& memory, const std::string& host) {
    return std::find_if(memory.begin(), memory.end(), [&host](const json& entry) {
        return entry.is_object() && entry.contains("name") && entry["name"] == host;
    });
}

}  // namespace

AWGUserspaceConfigurationBuilder::Resolver rememberingResolver(AWGUserspaceConfigurationBuilder::Resolver inner,
                                                                std::filesystem::path stateDirectory) {
    // std::function needs a copyable callable and a mutex is not one; through the pointer, copies
    // of the resolver share one lock.
    auto mutex = std::make_shared<std::mutex>();
    return [inner = std::move(inner), directory = std::move(stateDirectory), mutex](
               const std::string& host, const std::string& port,
               bool allowIPv6) -> std::optional<std::vector<ResolvedAddress>> {
        auto answers = inner ? inner(host, port, allowIPv6) : std::nullopt;
        // Taken after the lookup, so a slow one does not hold up other callers, and kept until the
        // file is written.
        std::lock_guard lock(*mutex);
        json memory = load(directory);
        auto found = entryFor(memory, host);
        if (answers && !answers->empty()) {
            json list = json::array();
            for (const auto& answer : *answers) {
                const auto text = addressText(answer);
                if (!text.empty() && list.size() < kMaxAddresses) list.push_back(text);
            }
            // With names [A, B], an unchanged answer for B writes nothing, while one for A
            // rewrites the file as [B, A].
            const bool last = found != memory.end() && found + 1 == memory.end();
            if (!last || (*found)["addresses"] != list) {
                // Erasing first frees the name's own place: with 16 stored, a known name pushes
                // out no other, a new one drops the first.
                if (found != memory.end()) memory.erase(found);
                while (memory.size() >= kMaxNames) memory.erase(memory.begin());  // the oldest names go
                memory.push_back(json{{"name", host}, {"addresses", list}});
                sys::writeFileAtomically(directory, kEndpointMemoryFileName, memory.dump() + "\n");
            }
            return answers;
        }
        if (found == memory.end() || !found->contains("addresses") || !(*found)["addresses"].is_array()) {
            return answers;
        }
        std::vector<ResolvedAddress> remembered;
        for (const auto& item : (*found)["addresses"]) {
            if (!item.is_string()) continue;
            if (auto address = numericAddress(item.get<std::string>(), port, allowIPv6)) remembered.push_back(*address);
        }
        if (remembered.empty()) return answers;
        return remembered;
    };
}

}  // namespace zavo

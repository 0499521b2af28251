/*
 * Reads the state of the system for diagnostics: links, addresses, routes and rules from the
 * kernel over rtnetlink, DNS servers from the resolver file and systemd-resolved, and recent log
 * lines from journalctl. The readers take a snapshot and change nothing in the network
 * configuration. A failed source is recorded as an error text or an absent value, and what could
 * be read is still returned. The text helpers then turn routes and rules into lines close to those
 * of the `ip` tool.
 */
#include "zavo/app/system_state.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/fib_rules.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <libmnl/libmnl.h>
#include <systemd/sd-bus.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

// The parent's environment, passed on unchanged to journalctl by posix_spawn.
extern char** environ;

namespace zavo::app {

// The result points into `links`, so it is good only until that list changes or the snapshot is
// destroyed.
const KernelLink* KernelNetwork::link(int index) const {
    for (const auto& l : links)
        if (l.index == index) return &l;
    return nullptr;
}

std::string KernelNetwork::linkName(int index) const {
    const auto* l = link(index);
    // An unknown index, for example of a link that vanished between two dumps, is shown as "#7"
    // instead of a name.
    return l ? l->name : "#" + std::to_string(index);
}

std::vector<std::string> ResolverState::nameservers() const {
    return resolvConf ? parseNameservers(*resolvConf) : std::vector<std::string>{};
}

// Index 0 selects the global servers. An empty result doesn't tell a silent resolver from a link
// without servers; `resolvedServers` itself does.
std::vector<std::string> ResolverState::resolvedServersOf(int linkIndex) const {
    std::vector<std::string> out;
    if (!resolvedServers) return out;
    for (const auto& [index, address] : *resolvedServers)
        if (index == linkIndex) out.push_back(address);
    return out;
}

std::vector<std::string> parseNameservers(std::string_view resolvConf) {
    std::vector<std::string> out;
    std::istringstream in{std::string(resolvConf)};
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        if (words >> key >> value && key == "nameserver") out.push_back(value);
    }
    return out;
}

namespace {

std::string addressText(int family, const void* bytes) {
    char text[INET6_ADDRSTRLEN] = {};
    return ::inet_ntop(family, bytes, text, sizeof text) ? text : "";
}

std::string prefixText(int family, const nlattr* attribute, unsigned length) {
    if (!attribute) return family == AF_INET6 ? "::/" + std::to_string(length) : "0.0.0.0/" + std::to_string(length);
    const auto needed = family == AF_INET6 ? 16u : 4u;
    // inet_ntop reads 16 or 4 bytes depending on the family, so a shorter payload must be turned
    // away before the conversion.
    if (mnl_attr_get_payload_len(attribute) < needed) return "?";
    return addressText(family, mnl_attr_get_payload(attribute)) + "/" + std::to_string(length);
}

std::string routeType(unsigned type) {
    switch (type) {
    case RTN_UNICAST: return "unicast";
    case RTN_UNREACHABLE: return "unreachable";
    case RTN_THROW: return "throw";
    case RTN_BLACKHOLE: return "blackhole";
    case RTN_PROHIBIT: return "prohibit";
    case RTN_LOCAL: return "local";
    case RTN_BROADCAST: return "broadcast";
    case RTN_ANYCAST: return "anycast";
    case RTN_MULTICAST: return "multicast";
    // Kinds without a name here keep their number, so the report still shows them.
    default: return "type " + std::to_string(type);
    }
}

std::string ruleAction(unsigned action) {
    switch (action) {
    case FR_ACT_TO_TBL: return "lookup";
    case FR_ACT_GOTO: return "goto";
    case FR_ACT_NOP: return "nop";
    case FR_ACT_BLACKHOLE: return "blackhole";
    case FR_ACT_UNREACHABLE: return "unreachable";
    case FR_ACT_PROHIBIT: return "prohibit";
    default: return "action " + std::to_string(action);
    }
}

uint32_t u32(const nlattr* attribute) {
    // Missing and too short both read as 0. Callers that must tell "absent" from zero test the
    // attribute pointer themselves.
    return attribute && mnl_attr_get_payload_len(attribute) >= 4 ? mnl_attr_get_u32(attribute) : 0;
}

// The attributes of one message by type; later duplicates win.
template <std::size_t N>
std::array<const nlattr*, N> attributesOf(const nlmsghdr* message, std::size_t header) {
    // Slots start as null, which is how callers recognise an absent attribute. The stored pointers
    // lead into the receive buffer and are stale once the next datagram is read.
    std::array<const nlattr*, N> table{};
    mnl_attr_parse(message, static_cast<unsigned>(header), [](const nlattr* attribute, void* data) -> int {
        auto& found = *static_cast<std::array<const nlattr*, N>*>(data);
        // A newer kernel may send types beyond the headers this was built with; the bound drops
        // them instead of writing past the table.
        if (const auto type = mnl_attr_get_type(attribute); type < N) found[type] = attribute;
        return MNL_CB_OK;
    }, &table);
    return table;
}

// Owns one rtnetlink socket and runs dumps over it one after another. It must not be copied, since
// both copies would close the same socket. Check ok() before the first dump, because dump() uses
// the socket without testing it.
class Dumper {
public:
    Dumper() : socket_(mnl_socket_open(NETLINK_ROUTE)) {
        // A socket that can't be bound is closed and nulled, so ok() covers both kinds of failure
        // and the destructor won't close it again.
        if (socket_ && mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
            mnl_socket_close(socket_);
            socket_ = nullptr;
        }
        if (socket_) port_ = mnl_socket_get_portid(socket_);
    }
    ~Dumper() {
        if (socket_) mnl_socket_close(socket_);
    }
    bool ok() const { return socket_ != nullptr; }

    // Sends one dump request and hands every answer message to `each`.
    std::optional<std::string> dump(uint16_t type, const void* header, std::size_t headerSize,
                                    const std::function<void(const nlmsghdr*)>& each) {
        // One buffer serves both directions: the request is built in it and, once sent,
        // overwritten by the answers.
        std::vector<char> buffer(64 * 1024);
        nlmsghdr* request = mnl_nlmsg_put_header(buffer.data());
        request->nlmsg_type = type;
        request->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
        // A fresh number per dump lets mnl_cb_run refuse messages that belong to a different
        // request.
        request->nlmsg_seq = ++sequence_;
        std::memcpy(mnl_nlmsg_put_extra_header(request, headerSize), header, headerSize);
        if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0)
            return std::string("rtnetlink: ") + std::strerror(errno);
        struct Context {
            const std::function<void(const nlmsghdr*)>* each;
        } context{&each};
        // libmnl takes a plain function pointer, so the lambda can't capture; `each` travels
        // through the context pointer instead.
        auto callback = [](const nlmsghdr* message, void* data) -> int {
            (*static_cast<Context*>(data)->each)(message);
            return MNL_CB_OK;
        };
        // A dump usually spans several datagrams. The loop reads on until the end-of-dump message
        // makes mnl_cb_run return MNL_CB_STOP; a receive or protocol error leaves with its text.
        for (;;) {
            const ssize_t n = mnl_socket_recvfrom(socket_, buffer.data(), buffer.size());
            if (n < 0) return std::string("rtnetlink: ") + std::strerror(errno);
            const int result = mnl_cb_run(buffer.data(), static_cast<std::size_t>(n), sequence_, port_, callback, &context);
            if (result == MNL_CB_STOP) return std::nullopt;
            if (result < 0) return std::string("rtnetlink: ") + std::strerror(errno);
        }
    }

private:
    mnl_socket* socket_ = nullptr;
    uint32_t port_ = 0;
    uint32_t sequence_ = 0;
};

}  // namespace

KernelNetwork readKernelNetwork() {
    KernelNetwork network;
    Dumper dumper;
    if (!dumper.ok()) {
        network.error = std::string("rtnetlink: ") + std::strerror(errno);
        return network;
    }
    std::optional<std::string> error;
    // Keeps the first error and lets the remaining dumps run, so a failed route dump still leaves
    // links, addresses and rules in the result.
    auto keep = [&](std::optional<std::string> e) {
        if (e && !error) error = std::move(e);
    };

    ifinfomsg linkHeader{};
    linkHeader.ifi_family = AF_UNSPEC;
    keep(dumper.dump(RTM_GETLINK, &linkHeader, sizeof linkHeader, [&](const nlmsghdr* message) {
        // The payload length is checked before the cast, as the fixed header is read directly from
        // the buffer. The handlers below follow the same pattern.
        if (message->nlmsg_type != RTM_NEWLINK || mnl_nlmsg_get_payload_len(message) < sizeof(ifinfomsg)) return;
        const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
        const auto a = attributesOf<IFLA_MAX + 1>(message, sizeof(ifinfomsg));
        KernelLink link;
        link.index = info->ifi_index;
        link.up = (info->ifi_flags & IFF_UP) != 0;
        if (a[IFLA_IFNAME] && mnl_attr_validate(a[IFLA_IFNAME], MNL_TYPE_STRING) >= 0)
            link.name = mnl_attr_get_str(a[IFLA_IFNAME]);
        link.mtu = u32(a[IFLA_MTU]);
        if (a[IFLA_LINKINFO]) {
            // The link kind, such as "wireguard", sits one level deeper inside the link info.
            // Links without it keep an empty kind.
            mnl_attr_parse_nested(a[IFLA_LINKINFO], [](const nlattr* nested, void* data) -> int {
                if (mnl_attr_get_type(nested) == IFLA_INFO_KIND && mnl_attr_validate(nested, MNL_TYPE_STRING) >= 0)
                    *static_cast<std::string*>(data) = mnl_attr_get_str(nested);
                return MNL_CB_OK;
            }, &link.kind);
        }
        network.links.push_back(std::move(link));
    }));

    ifaddrmsg addressHeader{};
    addressHeader.ifa_family = AF_UNSPEC;
    keep(dumper.dump(RTM_GETADDR, &addressHeader, sizeof addressHeader, [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWADDR || mnl_nlmsg_get_payload_len(message) < sizeof(ifaddrmsg)) return;
        const auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
        if (info->ifa_family != AF_INET && info->ifa_family != AF_INET6) return;
        const auto a = attributesOf<IFA_MAX + 1>(message, sizeof(ifaddrmsg));
        // On a point-to-point link IFA_ADDRESS is the peer's address and IFA_LOCAL the link's own,
        // so the local one is preferred. IFA_ADDRESS is used when there is no other.
        const nlattr* address = a[IFA_LOCAL] ? a[IFA_LOCAL] : a[IFA_ADDRESS];
        if (!address) return;
        network.addresses.push_back({static_cast<int>(info->ifa_index),
                                     prefixText(info->ifa_family, address, info->ifa_prefixlen)});
    }));

    rtmsg routeHeader{};
    routeHeader.rtm_family = AF_UNSPEC;
    keep(dumper.dump(RTM_GETROUTE, &routeHeader, sizeof routeHeader, [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWROUTE || mnl_nlmsg_get_payload_len(message) < sizeof(rtmsg)) return;
        const auto* info = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
        if (info->rtm_family != AF_INET && info->rtm_family != AF_INET6) return;
        const auto a = attributesOf<RTA_MAX + 1>(message, sizeof(rtmsg));
        KernelRoute route;
        route.family = info->rtm_family;
        route.destination = prefixText(info->rtm_family, a[RTA_DST], info->rtm_dst_len);
        // The header field has only 8 bits, so a table such as 51820 doesn't fit there and arrives
        // in the attribute. The header is the fallback. Rules below are read the same way.
        route.table = a[RTA_TABLE] ? u32(a[RTA_TABLE]) : info->rtm_table;
        route.type = routeType(info->rtm_type);
        // A route without a single output interface, such as an unreachable one, gets index 0, and
        // the description then leaves the device out.
        route.interfaceIndex = static_cast<int>(u32(a[RTA_OIF]));
        route.metric = u32(a[RTA_PRIORITY]);
        if (a[RTA_GATEWAY]) {
            const auto needed = info->rtm_family == AF_INET6 ? 16u : 4u;
            if (mnl_attr_get_payload_len(a[RTA_GATEWAY]) >= needed)
                route.gateway = addressText(info->rtm_family, mnl_attr_get_payload(a[RTA_GATEWAY]));
        }
        network.routes.push_back(std::move(route));
    }));

    fib_rule_hdr ruleHeader{};
    ruleHeader.family = AF_UNSPEC;
    keep(dumper.dump(RTM_GETRULE, &ruleHeader, sizeof ruleHeader, [&](const nlmsghdr* message) {
        if (message->nlmsg_type != RTM_NEWRULE || mnl_nlmsg_get_payload_len(message) < sizeof(fib_rule_hdr)) return;
        const auto* info = static_cast<const fib_rule_hdr*>(mnl_nlmsg_get_payload(message));
        if (info->family != AF_INET && info->family != AF_INET6) return;
        const auto a = attributesOf<FRA_MAX + 1>(message, sizeof(fib_rule_hdr));
        KernelRule rule;
        rule.family = info->family;
        rule.priority = u32(a[FRA_PRIORITY]);
        rule.table = a[FRA_TABLE] ? u32(a[FRA_TABLE]) : info->table;
        // Left empty when the rule has no destination, unlike a route, where a missing destination
        // is written as the default prefix.
        if (a[FRA_DST]) rule.destination = prefixText(info->family, a[FRA_DST], info->dst_len);
        rule.fwmark = u32(a[FRA_FWMARK]);
        rule.invert = (info->flags & FIB_RULE_INVERT) != 0;
        rule.action = ruleAction(info->action);
        network.rules.push_back(std::move(rule));
    }));
    // May be set together with filled lists: the error means incomplete data, not necessarily
    // none.
    network.error = std::move(error);
    return network;
}

namespace {

// systemd-resolved's Manager.DNS: every server with its link (0: global).
std::optional<std::vector<std::pair<int, std::string>>> readResolvedServers() {
    sd_bus* bus = nullptr;
    // No value means that the service could not be asked; an empty list means that it answered and
    // has no servers.
    if (sd_bus_open_system(&bus) < 0) return std::nullopt;
    sd_bus_error error{};  // SD_BUS_ERROR_NULL, without its C99 compound literal
    sd_bus_message* reply = nullptr;
    std::optional<std::vector<std::pair<int, std::string>>> servers;
    if (sd_bus_get_property(bus, "org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                            "org.freedesktop.resolve1.Manager", "DNS", &error, &reply, "a(iiay)") >= 0 &&
        sd_bus_message_enter_container(reply, 'a', "(iiay)") >= 0) {
        servers.emplace();
        // Yields a positive result per entry, 0 at the end of the array and a negative number on
        // error. The loop ends on both of the latter and keeps the servers read so far.
        while (sd_bus_message_enter_container(reply, 'r', "iiay") > 0) {
            int32_t index = 0, family = 0;
            const void* bytes = nullptr;
            std::size_t size = 0;
            if (sd_bus_message_read(reply, "ii", &index, &family) < 0 ||
                sd_bus_message_read_array(reply, 'y', &bytes, &size) < 0) {
                break;
            }
            // The byte count must match the family, since addressText reads a fixed number of
            // bytes and isn't told the size.
            if ((family == AF_INET && size == 4) || (family == AF_INET6 && size == 16))
                servers->emplace_back(index, addressText(family, bytes));
            sd_bus_message_exit_container(reply);
        }
    }
    // Shared by success and failure. The unref accepts a null reply, so a failed property call
    // needs no path of its own.
    sd_bus_message_unref(reply);
    sd_bus_error_free(&error);
    sd_bus_flush_close_unref(bus);
    return servers;
}

}  // namespace

ResolverState readResolverState(const std::filesystem::path& resolvConf) {
    ResolverState state;
    std::ifstream in(resolvConf);
    // A file that can't be opened leaves `resolvConf` without a value, which differs from an empty
    // file that was read.
    if (in) {
        std::string text;
        // The last read of a file usually fills only part of the chunk and sets the stream to
        // failed, so the loop goes by gcount() and not by the stream's state. The limit equals 64
        // full chunks, so the text stops at exactly 256 KiB.
        std::array<char, 4096> chunk;
        // A resolver file is small; a huge one is cut, not read whole.
        while (text.size() < 256 * 1024 && in.read(chunk.data(), chunk.size()).gcount() > 0)
            text.append(chunk.data(), static_cast<std::size_t>(in.gcount()));
        state.resolvConf = std::move(text);
    }
    state.resolvedServers = readResolvedServers();
    return state;
}

// Runs journalctl without a shell and collects its output under a time and size limit. `read` is
// set to true only if the program exits with 0 in time; otherwise `text` explains what went wrong.
JournalLines readServiceJournal(int lines) {
    JournalLines result;
    const char* program = nullptr;
    for (const char* candidate : {"/usr/bin/journalctl", "/bin/journalctl"})
        if (::access(candidate, X_OK) == 0) {
            program = candidate;
            break;
        }
    if (!program) {
        result.text = "journalctl не найден";
        return result;
    }
    int pipeEnds[2];
    // Close-on-exec keeps both original ends out of the child. The copies made by dup2 below don't
    // inherit the flag, so the child has the pipe just as its output streams.
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        result.text = std::string("не удалось запустить journalctl: ") + std::strerror(errno);
        return result;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    // Error output goes into the same pipe, so journalctl's own complaint appears in the failure
    // text.
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDERR_FILENO);
    const std::string count = std::to_string(lines);
    const char* argv[] = {program, "-u", "zavo-packet-tunnel", "-n", count.c_str(), "--no-pager", "-q",
                          "-o", "short-iso", nullptr};
    pid_t pid = 0;
    const int spawned = ::posix_spawn(&pid, program, &actions, nullptr, const_cast<char* const*>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipeEnds[1]);
    // posix_spawn returns the error number instead of setting errno, which is why the message is
    // built from `spawned`.
    if (spawned != 0) {
        ::close(pipeEnds[0]);
        result.text = std::string("не удалось запустить journalctl: ") + std::strerror(spawned);
        return result;
    }
    // At most 1 MiB and 10 seconds: the archive must not wait on a stuck journal.
    std::string output;
    // A steady clock keeps the limit at 10 seconds even if the system time is changed meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool timedOut = false;
    for (;;) {
        // Worked out anew each round, so steady small output or interrupted calls can't stretch
        // the total time.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            timedOut = true;
            break;
        }
        pollfd p{pipeEnds[0], POLLIN, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) {
            // Zero means that the wait ran out; a negative result is a poll error and isn't
            // reported as a timeout.
            timedOut = ready == 0;
            break;
        }
        char buffer[8192];
        const ssize_t n = ::read(pipeEnds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // Zero is the end of the output. It can arrive because the parent closed its own write end
        // after the spawn; with that end open, the loop would run into the deadline.
        if (n <= 0) break;
        // Past the limit the output is still read but dropped, so the child doesn't block on a
        // full pipe. The text can exceed 1 MiB by less than one buffer, because the size is tested
        // before appending.
        if (output.size() < 1024 * 1024) output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipeEnds[0]);
    // The child is killed before the wait below, which would otherwise last as long as the stuck
    // program. The wait itself is needed in each case, to collect the exit status and leave no
    // zombie.
    if (timedOut) ::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    const bool ok = !timedOut && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    // A clean exit without output counts as read, but the text says so in words, since an empty
    // text is reported as a failure by the support report.
    if (ok && output.empty()) {
        result.read = true;
        result.text = "записей нет (journalctl ничего не вывел; журнал может быть недоступен этому пользователю)\n";
        return result;
    }
    if (!ok) {
        // Whatever arrived before the failure is kept after the message, including partial output
        // from a timed-out run.
        result.text = "журнал службы прочитать не удалось" +
                      std::string(timedOut ? " (journalctl не ответил за 10 с)" : "") +
                      (output.empty() ? std::string() : ":\n" + output);
        return result;
    }
    result.read = true;
    result.text = std::move(output);
    return result;
}

std::string describe(const KernelRoute& route, const KernelNetwork& network) {
    std::string out = route.type == "unicast" ? "" : route.type + " ";
    out += route.destination == "0.0.0.0/0" || route.destination == "::/0" ? "default" : route.destination;
    if (!route.gateway.empty()) out += " via " + route.gateway;
    if (route.interfaceIndex) out += " dev " + network.linkName(route.interfaceIndex);
    out += " table " + std::to_string(route.table);
    if (route.metric) out += " metric " + std::to_string(route.metric);
    return out;
}

// An inverted rule with mark 51820 and that same table reads "100: not from all fwmark 0xca6c
// lookup 51820". The table follows only a lookup, as the other actions don't use one.
std::string describe(const KernelRule& rule) {
    std::string out = std::to_string(rule.priority) + ": ";
    if (rule.invert) out += "not ";
    out += "from all";
    if (!rule.destination.empty()) out += " to " + rule.destination;
    if (rule.fwmark) {
        // A 32-bit mark needs at most "0x", eight digits and the terminator, 11 bytes in all.
        char mark[16];
        std::snprintf(mark, sizeof mark, "0x%x", rule.fwmark);
        out += std::string(" fwmark ") + mark;
    }
    out += " " + rule.action;
    if (rule.action == "lookup") out += " " + std::to_string(rule.table);
    return out + (rule.family == AF_INET6 ? " (IPv6)" : "");
}

}  // namespace zavo::app

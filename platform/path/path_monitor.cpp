// How updates flow: the kernel's rtnetlink groups (links, IPv4/IPv6
// addresses and routes) wake the monitor's own thread; it waits until the
// burst of events is over, reads links, addresses and default routes afresh
// (a whole reading is simpler to get right than following each event), and
// posts the path to the owner's executor when it differs from the last one.
// The handler runs only on that executor; `cancelled` keeps queued updates
// from running once the owner has cancelled.
#include "zavo/path/path_monitor.hpp"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <libmnl/libmnl.h>
#include <linux/if.h>
#include <linux/if_addr.h>
#include <linux/if_link.h>
#include <linux/rtnetlink.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>

namespace zavo::path {

namespace {

// Size of the stack buffers in dump() and drain(). A longer reply makes dump() fail, because
// mnl_socket_recvfrom reports truncation as an error; drain() throws the data away, so a cut
// message does no harm there.
constexpr std::size_t kReceiveSize = 32768;

struct Reading {
    std::vector<LinkFacts> links;
    std::vector<AddressFacts> addresses;
    std::vector<DefaultRouteFacts> routes;
};

// Files an attribute under its type in a table of 65 pointers, hence the limit of 64. Higher types
// are skipped, so a kernel that knows more of them cannot overrun the table; an entry that stays
// null means the attribute was absent.
int collectAttribute(const nlattr* attribute, void* data) {
    auto** table = static_cast<const nlattr**>(data);
    const int type = mnl_attr_get_type(attribute);
    if (type >= 0 && type <= 64) table[type] = attribute;
    return MNL_CB_OK;
}

int onLink(const nlmsghdr* message, void* data) {
    auto& reading = *static_cast<Reading*>(data);
    if (message->nlmsg_type != RTM_NEWLINK) return MNL_CB_OK;
    const auto* info = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(message));
    const nlattr* attributes[65] = {};
    mnl_attr_parse(message, sizeof(ifinfomsg), collectAttribute, attributes);
    LinkFacts link;
    link.index = static_cast<uint32_t>(info->ifi_index);
    link.hardwareType = info->ifi_type;
    link.up = (info->ifi_flags & IFF_UP) != 0 && (info->ifi_flags & IFF_RUNNING) != 0;
    link.loopback = (info->ifi_flags & IFF_LOOPBACK) != 0;
    if (const nlattr* name = attributes[IFLA_IFNAME]; name && mnl_attr_validate(name, MNL_TYPE_NUL_STRING) == 0) {
        link.name = mnl_attr_get_str(name);
    }
    if (const nlattr* linkInfo = attributes[IFLA_LINKINFO]; linkInfo && mnl_attr_validate(linkInfo, MNL_TYPE_NESTED) == 0) {
        const nlattr* nested[65] = {};
        mnl_attr_parse_nested(linkInfo, collectAttribute, nested);
        if (const nlattr* kind = nested[IFLA_INFO_KIND]; kind && mnl_attr_validate(kind, MNL_TYPE_STRING) == 0) {
            // The kind is validated as a string that need not end in a NUL, so strnlen bounds the
            // copy by the payload length.
            link.linkKind.assign(static_cast<const char*>(mnl_attr_get_payload(kind)),
                                 ::strnlen(static_cast<const char*>(mnl_attr_get_payload(kind)),
                                           mnl_attr_get_payload_len(kind)));
        }
    }
    reading.links.push_back(std::move(link));
    return MNL_CB_OK;
}

int onAddress(const nlmsghdr* message, void* data) {
    auto& reading = *static_cast<Reading*>(data);
    if (message->nlmsg_type != RTM_NEWADDR) return MNL_CB_OK;
    const auto* info = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(message));
    const nlattr* attributes[65] = {};
    mnl_attr_parse(message, sizeof(ifaddrmsg), collectAttribute, attributes);
    uint32_t flags = info->ifa_flags;
    // The header field holds 8 flag bits; IFA_FLAGS carries the full 32 and takes precedence when
    // present. RTA_TABLE does the same for the table number in onRoute().
    if (const nlattr* f = attributes[IFA_FLAGS]; f && mnl_attr_validate(f, MNL_TYPE_U32) == 0) flags = mnl_attr_get_u32(f);
    AddressFacts address;
    address.index = info->ifa_index;
    address.family = info->ifa_family;
    address.global = info->ifa_scope == RT_SCOPE_UNIVERSE && (flags & (IFA_F_TENTATIVE | IFA_F_DADFAILED)) == 0;
    reading.addresses.push_back(address);
    return MNL_CB_OK;
}

int onRoute(const nlmsghdr* message, void* data) {
    auto& reading = *static_cast<Reading*>(data);
    if (message->nlmsg_type != RTM_NEWROUTE) return MNL_CB_OK;
    const auto* info = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(message));
    const nlattr* attributes[65] = {};
    mnl_attr_parse(message, sizeof(rtmsg), collectAttribute, attributes);
    uint32_t table = info->rtm_table;
    if (const nlattr* t = attributes[RTA_TABLE]; t && mnl_attr_validate(t, MNL_TYPE_U32) == 0) table = mnl_attr_get_u32(t);
    // A prefix length of 0 makes it a default route; RTN_UNICAST leaves out entries such as
    // unreachable or blackhole defaults, which lead to no interface.
    if (table != RT_TABLE_MAIN || info->rtm_dst_len != 0 || info->rtm_type != RTN_UNICAST) return MNL_CB_OK;
    DefaultRouteFacts route;
    route.family = info->rtm_family;
    if (const nlattr* p = attributes[RTA_PRIORITY]; p && mnl_attr_validate(p, MNL_TYPE_U32) == 0) {
        route.metric = mnl_attr_get_u32(p);
    }
    // A route with one next hop names its interface here. A multipath route lists its hops below
    // and gives one entry per hop, with the same family and metric, which computePath() then sees
    // as a tie.
    if (const nlattr* oif = attributes[RTA_OIF]; oif && mnl_attr_validate(oif, MNL_TYPE_U32) == 0) {
        route.index = mnl_attr_get_u32(oif);
        reading.routes.push_back(route);
    }
    if (const nlattr* multipath = attributes[RTA_MULTIPATH]) {
        // Next hops follow one another, each padded to 4 bytes.
        const auto* bytes = static_cast<const unsigned char*>(mnl_attr_get_payload(multipath));
        const std::size_t length = mnl_attr_get_payload_len(multipath);
        std::size_t offset = 0;
        while (offset + sizeof(rtnexthop) <= length) {
            rtnexthop hop{};
            std::memcpy(&hop, bytes + offset, sizeof hop);
            // A length of 0 would keep the loop in place, and one past the remainder would read
            // outside the attribute. With 32 bytes holding two 16-byte hops, the offset goes 0,
            // 16, 32 and the loop ends.
            if (hop.rtnh_len < sizeof(rtnexthop) || hop.rtnh_len > length - offset) break;
            route.index = static_cast<uint32_t>(hop.rtnh_ifindex);
            reading.routes.push_back(route);
            offset += RTNH_ALIGN(hop.rtnh_len);
        }
    }
    return MNL_CB_OK;
}

// Sends one dump request and feeds the replies to the callback. A reply may span several
// datagrams: MNL_CB_OK leads to the next receive, MNL_CB_STOP means the dump is complete. After a
// failure, reading may hold part of the table.
bool dump(mnl_socket* socket, uint16_t type, uint8_t family, std::size_t headerSize, mnl_cb_t callback, Reading& reading,
          std::string& error) {
    alignas(nlmsghdr) char buffer[kReceiveSize];
    nlmsghdr* message = mnl_nlmsg_put_header(buffer);
    message->nlmsg_type = type;
    message->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    // Shared by all callers, so dumps running on different threads take different numbers;
    // mnl_cb_run checks the replies against them.
    static std::atomic<uint32_t> sequence{1};
    message->nlmsg_seq = sequence.fetch_add(1);
    // Every header these requests use starts with its family byte.
    auto* header = static_cast<uint8_t*>(mnl_nlmsg_put_extra_header(message, headerSize));
    header[0] = family;
    if (mnl_socket_sendto(socket, message, message->nlmsg_len) < 0) {
        error = std::string("netlink send: ") + std::strerror(errno);
        return false;
    }
    const uint32_t portId = mnl_socket_get_portid(socket);
    // Taken before the first receive, which overwrites the buffer and with it the request that
    // message points to.
    const uint32_t seq = message->nlmsg_seq;
    for (;;) {
        const ssize_t received = mnl_socket_recvfrom(socket, buffer, sizeof buffer);
        if (received < 0) {
            if (errno == EINTR) continue;
            error = std::string("netlink receive: ") + std::strerror(errno);
            return false;
        }
        const int result = mnl_cb_run(buffer, static_cast<size_t>(received), seq, portId, callback, &reading);
        if (result == MNL_CB_ERROR) {
            error = std::string("netlink dump: ") + std::strerror(errno);
            return false;
        }
        if (result == MNL_CB_STOP) return true;
    }
}

// The first failed dump ends the reading, so a partial one never becomes a Path. IPv4 addresses
// are not asked for, as computePath() looks at IPv6 addresses alone. Sysfs comes after the dumps
// because it is looked up by link name.
std::optional<Path> readPath(mnl_socket* socket, const SystemPathMonitorOptions& options, std::string& error) {
    Reading reading;
    if (!dump(socket, RTM_GETLINK, AF_UNSPEC, sizeof(ifinfomsg), onLink, reading, error) ||
        !dump(socket, RTM_GETADDR, AF_INET6, sizeof(ifaddrmsg), onAddress, reading, error) ||
        !dump(socket, RTM_GETROUTE, AF_INET, sizeof(rtmsg), onRoute, reading, error) ||
        !dump(socket, RTM_GETROUTE, AF_INET6, sizeof(rtmsg), onRoute, reading, error)) {
        return std::nullopt;
    }
    for (auto& link : reading.links) readSysfsFacts(options.sysfsNetRoot, link);
    return computePath(reading.links, reading.addresses, reading.routes);
}

// Opens and binds a route socket that the caller must close; null with error set on failure. The
// groups select the multicast events it receives, 0 for a socket that is used for queries.
mnl_socket* openSocket(unsigned groups, std::string& error) {
    mnl_socket* socket = mnl_socket_open2(NETLINK_ROUTE, SOCK_CLOEXEC);
    if (socket == nullptr) {
        error = std::string("netlink socket: ") + std::strerror(errno);
        return nullptr;
    }
    if (mnl_socket_bind(socket, groups, MNL_SOCKET_AUTOPID) < 0) {
        error = std::string("netlink bind: ") + std::strerror(errno);
        mnl_socket_close(socket);
        return nullptr;
    }
    return socket;
}

// Owned jointly by the monitor and the updates it has queued, so an update that runs after the
// monitor is gone can still read the cancelled flag.
struct Shared {
    std::shared_ptr<PathExecutor> executor;
    PathMonitor::UpdateHandler handler;
    std::atomic<bool> cancelled{false};
};

class SystemPathMonitor final : public PathMonitor {
public:
    explicit SystemPathMonitor(SystemPathMonitorOptions options) : options_(std::move(options)) {}
    // Destroying a std::thread that is still joinable ends the program, so the thread is joined
    // here if the owner did not cancel.
    ~SystemPathMonitor() override { cancel(); }

    std::optional<std::string> start(std::shared_ptr<PathExecutor> executor, UpdateHandler handler) override {
        // shared_ stays set after cancel(), so a cancelled monitor cannot be started again. A
        // start that fails leaves it null and may be repeated.
        if (thread_.joinable() || shared_) return std::string("the path monitor was already started");
        std::string error;
        // Subscribed before the thread's first reading, so a change during that reading is queued
        // and leads to another.
        events_ = openSocket(RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR | RTMGRP_IPV4_ROUTE | RTMGRP_IPV6_ROUTE,
                             error);
        if (events_ == nullptr) return error;
        // Queries get their own socket without groups, which keeps events out of the dump replies.
        queries_ = openSocket(0, error);
        wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
        if (queries_ == nullptr || wake_ < 0) {
            closeAll();
            return error.empty() ? std::string("eventfd: ") + std::strerror(errno) : error;
        }
        shared_ = std::make_shared<Shared>();
        shared_->executor = std::move(executor);
        shared_->handler = std::move(handler);
        thread_ = std::thread([this] { run(); });
        return std::nullopt;
    }

    void cancel() override {
        // Set first, so updates already queued skip the handler. The eventfd then wakes the thread
        // from poll, and the descriptors are closed after the join because run() uses them until
        // it returns.
        if (shared_) shared_->cancelled = true;
        if (thread_.joinable()) {
            const uint64_t one = 1;
            [[maybe_unused]] auto written = ::write(wake_, &one, sizeof one);
            thread_.join();
        }
        closeAll();
    }

private:
    void closeAll() {
        if (events_ != nullptr) mnl_socket_close(events_);
        if (queries_ != nullptr) mnl_socket_close(queries_);
        if (wake_ >= 0) ::close(wake_);
        events_ = nullptr;
        queries_ = nullptr;
        wake_ = -1;
    }

    // Reads and drops pending events; false when cancelled.
    bool drain() {
        alignas(nlmsghdr) char buffer[kReceiveSize];
        for (;;) {
            const ssize_t n = ::recv(mnl_socket_get_fd(events_), buffer, sizeof buffer, MSG_DONTWAIT);
            if (n > 0) continue;
            if (n < 0 && errno == EINTR) continue;
            // EAGAIN: drained. ENOBUFS: events were lost, which the fresh
            // reading that follows makes up for.
            if (n < 0 && errno == ENOBUFS) continue;
            return true;
        }
    }

    // 0: cancelled; 1: events arrived; 2: timeout.
    int wait(int timeoutMs) {
        pollfd fds[2] = {{mnl_socket_get_fd(events_), POLLIN, 0}, {wake_, POLLIN, 0}};
        for (;;) {
            const int rc = ::poll(fds, 2, timeoutMs);
            if (rc < 0 && errno == EINTR) continue;
            // The eventfd is not read, so once written it stays readable and every later wait
            // returns 0 as well. A poll failure other than EINTR ends the thread the same way.
            if (rc < 0 || (fds[1].revents & POLLIN) != 0 || shared_->cancelled) return 0;
            return rc == 0 ? 2 : 1;
        }
    }

    void run() {
        // Empty until the first successful reading, which is therefore posted whatever it holds,
        // even an unsatisfied path.
        std::optional<Path> last;
        for (;;) {
            // Let a burst of changes (an interface coming up brings several)
            // settle, so the owner sees one update for it.
            for (int rounds = 0; rounds < 20; ++rounds) {
                drain();
                // Round 0 just looks; from round 1 on, 50 ms without an event end the loop. Under
                // steady events the 19 later rounds wait at most 950 ms in all, so a restless
                // network delays the reading but cannot hold it off.
                const int woke = wait(rounds == 0 ? 0 : 50);
                if (woke == 0) return;
                if (woke == 2 && rounds > 0) break;
            }
            std::string error;
            // A failed reading posts nothing and keeps last; the next event brings a new attempt.
            // A metric going from 100 to 200 on a sole interface gives an equal Path, so the owner
            // hears nothing.
            if (auto path = readPath(queries_, options_, error); path && path != last) {
                last = path;
                auto shared = shared_;
                // The flag is read when the update runs, not when it is queued, so a cancel() in
                // between takes effect.
                shared->executor->post([shared, p = *path] {
                    if (!shared->cancelled) shared->handler(p);
                });
            }
            // Events that arrived during the reading are still queued on events_, so this returns
            // at once for them.
            if (wait(-1) == 0) return;
        }
    }

    SystemPathMonitorOptions options_;
    mnl_socket* events_ = nullptr;
    mnl_socket* queries_ = nullptr;
    int wake_ = -1;
    std::shared_ptr<Shared> shared_;
    std::thread thread_;
};

}  // namespace

// Opens nothing yet: the sockets are made in start(), so the network namespace is that of the
// thread calling it.
std::unique_ptr<PathMonitor> makeSystemPathMonitor(SystemPathMonitorOptions options) {
    return std::make_unique<SystemPathMonitor>(std::move(options));
}

std::optional<Path> readCurrentPath(const SystemPathMonitorOptions& options, std::string& error) {
    mnl_socket* socket = openSocket(0, error);
    if (socket == nullptr) return std::nullopt;
    auto path = readPath(socket, options, error);
    mnl_socket_close(socket);
    return path;
}

}  // namespace zavo::path

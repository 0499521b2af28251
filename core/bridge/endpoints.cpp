/*
 * Turns host names in "endpoint=" lines into literal addresses, so that the rest of the
 * configuration passes through unchanged. The text is walked line by line; a name goes to a lookup
 * that tries the resolvers in turn, each try sending an A and an AAAA query over one UDP socket
 * and repeating a truncated one over TCP. A socket is first handed to the caller's bind function
 * and only then connected. Deadlines are absolute and handed down, so nested steps share one time
 * budget. Failures come back as an empty result with an error text.
 */
#include "zavo/bridge/endpoints.hpp"

#include <arpa/inet.h>
#include <ldns/ldns.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <span>

#include "zavo/common/text.hpp"
#include "zavo/engine/physical.hpp"

namespace zavo::bridge {

namespace {

// One pass over the text gets 6 s in total and one resolver at most 3 s of it, so a silent first
// resolver still leaves the second its full 3 s. A TCP connect may use at most 2 s of its try.
constexpr auto kPassTime = std::chrono::seconds(6);
constexpr auto kTryTime = std::chrono::seconds(3);
constexpr auto kConnectTime = std::chrono::seconds(2);

// Both parts are raw text: the port is not checked until resolveEndpoints parses it, and the host
// may be a name or a literal without brackets.
struct HostPort {
    std::string host;
    std::string port;
};

// host:port with an IPv6 literal in brackets.
std::optional<HostPort> splitHostPort(std::string_view value) {
    if (!value.empty() && value.front() == '[') {
        const std::size_t close = value.find(']');
        if (close == std::string_view::npos || close + 1 >= value.size() || value[close + 1] != ':') return std::nullopt;
        // For "[2001:db8::1]:51820" the bracket closes at index 12, so the host is the 11
        // characters from index 1 and the port starts at index 14.
        return HostPort{std::string(value.substr(1, close - 1)), std::string(value.substr(close + 2))};
    }
    const std::size_t colon = value.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const std::string_view host = value.substr(0, colon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;  // unbracketed IPv6
    return HostPort{std::string(host), std::string(value.substr(colon + 1))};
}

// An IPv4-mapped IPv6 address counts as IPv4.
net::IPAddress unmapped(const net::IPAddress& a) {
    static const uint8_t prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (a.v6 && std::memcmp(a.bytes.data(), prefix, 12) == 0) {
        return net::IPAddress::fromBytes(std::span<const uint8_t>(a.bytes.data() + 12, 4));
    }
    return a;
}

// Never negative: poll takes a negative timeout as "wait for ever", while 0 makes it return at
// once when the deadline has passed.
int remainingMillis(Clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Owns the descriptor and closes it on each return path of the lookup functions. A negative value,
// as dial returns on failure, is held but not closed.
class Socket {
public:
    explicit Socket(int fd) : fd_(fd) {}
    ~Socket() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// Random bytes from the kernel's CSPRNG. An answer is accepted only for the
// ID and source port of its query, so both must be unguessable from outside.
void randomBytes(void* out, std::size_t size) {
    auto* p = static_cast<uint8_t*>(out);
    while (size > 0) {
        // The kernel may hand out fewer bytes than asked for, so the loop goes on with the
        // remainder.
        const ssize_t n = ::getrandom(p, size, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            std::abort();  // no randomness: never fall back to a guessable ID
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
}

uint16_t randomID() {
    uint16_t id = 0;
    randomBytes(&id, sizeof id);
    return id;
}

// Binds a UDP socket to a random port above 1024 (a few tries; the kernel's
// own randomised choice when every try is taken).
void bindRandomPort(int fd, bool v6) {
    for (int attempt = 0; attempt < 8; ++attempt) {
        uint16_t r = 0;
        randomBytes(&r, sizeof r);
        // The remainder lies in 0 to 64510, which gives ports 1025 to 65535; r = 65535, for
        // example, leaves 1024 and gives port 2049.
        const uint16_t port = static_cast<uint16_t>(1025 + r % (65536 - 1025));
        sockaddr_storage addr{};
        socklen_t length = 0;
        if (v6) {
            auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
            a->sin6_family = AF_INET6;
            a->sin6_port = htons(port);
            length = sizeof *a;
        } else {
            auto* a = reinterpret_cast<sockaddr_in*>(&addr);
            a->sin_family = AF_INET;
            a->sin_port = htons(port);
            length = sizeof *a;
        }
        // The address is left zeroed, meaning any local address. When all eight tries fail the
        // socket stays without a port, and the later connect makes the kernel pick one.
        if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), length) == 0) return;
    }
}

// Dials `resolver` with a bound socket; -1 and `error` on failure.
int dial(const net::Endpoint& resolver, int type, Clock::time_point deadline, bool (*bind)(int),
         std::string& error) {
    // Non-blocking, so that neither connect nor recv can outlast the deadline; the waiting is done
    // in poll.
    const int fd = ::socket(resolver.address.v6 ? AF_INET6 : AF_INET, type | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        error = std::strerror(errno);
        return -1;
    }
    // Must come before connect, which already chooses a route and, for TCP, sends the first
    // packet. A refusal ends the dial before anything has been sent.
    if (!bind(fd)) {
        ::close(fd);
        error = "physical endpoint resolver unavailable";
        return -1;
    }
    // Also before connect, which would otherwise give the socket a local port of the kernel's
    // choice.
    if (type == SOCK_DGRAM) bindRandomPort(fd, resolver.address.v6);
    sockaddr_storage addr{};
    const socklen_t length = resolver.toSockaddr(addr);
    // On UDP this sends nothing, but it limits what is received to datagrams from the resolver and
    // lets a closed port show up as ECONNREFUSED. On TCP, EINPROGRESS is the normal result for a
    // non-blocking socket.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), length) != 0 && errno != EINPROGRESS) {
        error = std::strerror(errno);
        ::close(fd);
        return -1;
    }
    if (type == SOCK_STREAM) {
        pollfd p{fd, POLLOUT, 0};
        const auto connectDeadline = std::min(deadline, Clock::now() + kConnectTime);
        int soError = 0;
        socklen_t soLength = sizeof soError;
        // Writable only means that the attempt has ended; SO_ERROR tells whether it succeeded.
        if (::poll(&p, 1, remainingMillis(connectDeadline)) != 1 ||
            ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soError, &soLength) != 0 || soError != 0) {
            error = "connection to resolver failed";
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// What one query asked: the answer must carry the same ID and the same
// question (name without regard to ASCII case, type, class IN).
struct Asked {
    uint16_t id = 0;
    ldns_rr_type type = LDNS_RR_TYPE_A;
    std::string name;  // lower case, with the final dot
};

// ldns allocates the text with malloc, hence the free. Only A to Z are folded, by hand, so the
// locale has no influence; a failed conversion gives an empty name.
std::string lowerName(const ldns_rdf* name) {
    std::string out;
    if (char* text = ldns_rdf2str(name)) {
        out = text;
        std::free(text);
    }
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The query for `asked` (its ID and type); fills in the name as it goes out
// (ldns makes it absolute), which the answer must repeat.
std::vector<uint8_t> query(const std::string& host, Asked& asked) {
    // An empty vector is the failure signal, both for a name ldns rejects and for a packet it
    // cannot encode.
    std::vector<uint8_t> wire;
    ldns_pkt* packet = nullptr;
    if (ldns_pkt_query_new_frm_str(&packet, host.c_str(), asked.type, LDNS_RR_CLASS_IN, LDNS_RD) != LDNS_STATUS_OK) {
        return wire;
    }
    ldns_pkt_set_id(packet, asked.id);
    // Read back from the packet rather than from `host`, so that it has the same form as the name
    // parseAnswer extracts from the reply.
    asked.name = lowerName(ldns_rr_owner(ldns_rr_list_rr(ldns_pkt_question(packet), 0)));
    uint8_t* data = nullptr;
    size_t size = 0;
    if (ldns_pkt2wire(&data, packet, &size) == LDNS_STATUS_OK) wire.assign(data, data + size);
    std::free(data);
    ldns_pkt_free(packet);
    return wire;
}

// The default value doubles as the failure result: with `matches` false, callers ignore the other
// fields.
struct Answer {
    bool matches = false;  // an answer to the question asked; anything else is dropped
    bool truncated = false;
    ldns_pkt_rcode rcode = LDNS_RCODE_NOERROR;
    std::vector<net::IPAddress> addresses;
};

Answer parseAnswer(const uint8_t* data, std::size_t size, const Asked& asked) {
    Answer answer;
    ldns_pkt* packet = nullptr;
    if (ldns_wire2pkt(&packet, data, size) != LDNS_STATUS_OK) return answer;
    const ldns_rr_list* questions = ldns_pkt_question(packet);
    const ldns_rr* question =
        questions != nullptr && ldns_rr_list_rr_count(questions) == 1 ? ldns_rr_list_rr(questions, 0) : nullptr;
    // ID, response flag, opcode and the single question must all agree. The type check also keeps
    // an A answer from being taken for the AAAA query on the same socket.
    if (ldns_pkt_id(packet) != asked.id || !ldns_pkt_qr(packet) || ldns_pkt_get_opcode(packet) != LDNS_PACKET_QUERY ||
        question == nullptr || ldns_rr_get_type(question) != asked.type ||
        ldns_rr_get_class(question) != LDNS_RR_CLASS_IN || lowerName(ldns_rr_owner(question)) != asked.name) {
        ldns_pkt_free(packet);
        return answer;
    }
    answer.matches = true;
    answer.truncated = ldns_pkt_tc(packet);
    answer.rcode = ldns_pkt_get_rcode(packet);
    ldns_rr_list* rrs = ldns_pkt_answer(packet);
    for (size_t i = 0; rrs != nullptr && i < ldns_rr_list_rr_count(rrs); ++i) {
        ldns_rr* rr = ldns_rr_list_rr(rrs, i);
        const ldns_rr_type type = ldns_rr_get_type(rr);
        // Records of other types, such as the CNAMEs leading to an address, are passed over; the
        // address records beside them are still collected.
        if (type != asked.type || ldns_rr_rd_count(rr) < 1) continue;
        const ldns_rdf* rdf = ldns_rr_rdf(rr, 0);
        const std::size_t length = ldns_rdf_size(rdf);
        if ((type == LDNS_RR_TYPE_A && length == 4) || (type == LDNS_RR_TYPE_AAAA && length == 16)) {
            answer.addresses.push_back(
                net::IPAddress::fromBytes(std::span<const uint8_t>(ldns_rdf_data(rdf), length)));
        }
    }
    ldns_pkt_free(packet);
    return answer;
}

// The lookup's error for an error answer: a name error means the name does
// not exist, every other code that the server misbehaved.
std::string answerError(ldns_pkt_rcode rcode) {
    return rcode == LDNS_RCODE_NXDOMAIN ? "no such host" : "server misbehaving";
}

Answer exchangeTCP(const std::vector<uint8_t>& wire, const Asked& asked, const net::Endpoint& resolver,
                   Clock::time_point deadline, bool (*bind)(int), std::string& error) {
    Socket s(dial(resolver, SOCK_STREAM, deadline, bind, error));
    if (s.get() < 0) return {};
    // DNS over TCP puts the message length in front as two bytes, high byte first: a 300-byte
    // query starts with 0x01 0x2c.
    std::vector<uint8_t> framed{static_cast<uint8_t>(wire.size() >> 8), static_cast<uint8_t>(wire.size())};
    framed.insert(framed.end(), wire.begin(), wire.end());
    // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
    // that would end the process.
    if (::send(s.get(), framed.data(), framed.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(framed.size())) {
        error = "resolver write failed";
        return {};
    }
    std::vector<uint8_t> in;
    while (true) {
        pollfd p{s.get(), POLLIN, 0};
        // The time left is computed anew each round, so a resolver that trickles bytes cannot
        // stretch the deadline.
        if (::poll(&p, 1, remainingMillis(deadline)) != 1) {
            error = "resolver timed out";
            return {};
        }
        uint8_t buffer[4096];
        const ssize_t n = ::recv(s.get(), buffer, sizeof buffer, 0);
        if (n <= 0) {
            error = "resolver closed the connection";
            return {};
        }
        in.insert(in.end(), buffer, buffer + n);
        if (in.size() >= 2) {
            // TCP may split the reply anywhere, even within the length. With 0x01 0x2c in front,
            // parsing waits until 2 + 300 = 302 bytes are there.
            const std::size_t length = static_cast<std::size_t>(in[0]) << 8 | in[1];
            if (in.size() >= 2 + length) {
                Answer answer = parseAnswer(in.data() + 2, length, asked);
                if (!answer.matches) error = "DNS response does not match query";
                return answer;
            }
        }
    }
}

}  // namespace

std::vector<net::Endpoint> endpointResolversFrom(const char* setting) {
    std::vector<net::Endpoint> out;
    if (setting != nullptr) {
        for (std::string_view entry : text::split(setting, ',')) {
            entry = text::trimWhitespace(entry);
            // A bare address gets port 53; an entry that is neither an address nor an address with
            // port is dropped.
            if (auto address = net::IPAddress::parse(entry)) {
                out.push_back(net::Endpoint{*address, 53, 0});
            } else if (auto endpoint = net::Endpoint::parse(entry)) {
                out.push_back(*endpoint);
            }
        }
    }
    // Applies to an unset setting and equally to one without a usable entry, so the list is never
    // empty.
    if (out.empty()) {
        out.push_back(*net::Endpoint::parse("1.1.1.1:53"));
        out.push_back(*net::Endpoint::parse("8.8.8.8:53"));
    }
    return out;
}

const std::vector<net::Endpoint>& endpointResolvers() {
    // The environment is read once, on the first call; later changes to the variable have no
    // effect. Initialisation of a local static is thread-safe.
    static const std::vector<net::Endpoint> resolvers =
        endpointResolversFrom(std::getenv("ZAVO_ENDPOINT_RESOLVERS"));
    return resolvers;
}

LookupResult lookupWithResolver(const std::string& host, const net::Endpoint& resolver,
                                Clock::time_point deadline, bool (*bind)(int)) {
    LookupResult result;
    Socket s(dial(resolver, SOCK_DGRAM, deadline, bind, result.error));
    if (s.get() < 0) return result;
    Asked asked[2];
    asked[0].type = LDNS_RR_TYPE_A;
    asked[1].type = LDNS_RR_TYPE_AAAA;
    asked[0].id = randomID();
    // Both queries share one socket, so their IDs are drawn until they differ and a reply can
    // belong to only one of them.
    do {
        asked[1].id = randomID();
    } while (asked[1].id == asked[0].id);
    std::vector<uint8_t> wires[2];
    for (int i = 0; i < 2; ++i) {
        wires[i] = query(host, asked[i]);
        if (wires[i].empty() || ::send(s.get(), wires[i].data(), wires[i].size(), 0) < 0) {
            result.error = "invalid name";
            return result;
        }
    }
    bool answered[2] = {false, false};
    bool anyOK = false;
    std::string errorAnswer;  // an error answer ends the try at once
    while (!(answered[0] && answered[1]) && errorAnswer.empty()) {
        pollfd p{s.get(), POLLIN, 0};
        // On timeout the loop ends without discarding anything: addresses from the family that did
        // answer still make the lookup succeed.
        if (::poll(&p, 1, remainingMillis(deadline)) != 1) break;
        uint8_t buffer[4096];
        const ssize_t n = ::recv(s.get(), buffer, sizeof buffer, 0);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        if (n < 0 && errno == ECONNREFUSED) {
            result.error = "connection refused";  // nothing listens there: no answer will come
            break;
        }
        if (n <= 0) break;
        for (int i = 0; i < 2; ++i) {
            // A repeated reply to a query already answered is ignored, so its addresses are not
            // added twice.
            if (answered[i]) continue;
            Answer answer = parseAnswer(buffer, static_cast<std::size_t>(n), asked[i]);
            if (!answer.matches) continue;  // not an answer to this query: dropped, keep waiting
            if (answer.truncated) {
                std::string tcpError;
                // The same wire bytes go out again, ID included, so `asked` still describes what
                // the TCP answer must match.
                answer = exchangeTCP(wires[i], asked[i], resolver, deadline, bind, tcpError);
                if (!answer.matches) {
                    // Counted as answered although nothing usable came, so that the loop does not
                    // wait for a second reply; the other family can still supply addresses.
                    answered[i] = true;
                    if (!tcpError.empty()) result.error = tcpError;
                    break;
                }
            }
            answered[i] = true;
            if (answer.rcode != LDNS_RCODE_NOERROR) {
                errorAnswer = answerError(answer.rcode);
                break;
            }
            anyOK = true;
            // Addresses stand in the order the replies arrived, not A before AAAA.
            // resolveEndpoints takes the first usable one, so with IPv6 allowed the faster reply
            // decides the family.
            result.addresses.insert(result.addresses.end(), answer.addresses.begin(), answer.addresses.end());
            break;
        }
    }
    // Addresses outweigh errors: an A answer with an address followed by a server failure for AAAA
    // is a success. Without addresses, an error answer comes first, then a valid but empty answer
    // ("no such host"), then an earlier socket or TCP error, and last the timeout.
    if (!result.addresses.empty()) {
        result.error.clear();
    } else if (!errorAnswer.empty()) {
        result.error = errorAnswer;
    } else if (anyOK) {
        result.error = "no such host";
    } else if (result.error.empty()) {
        result.error = "resolver timed out";
    }
    return result;
}

std::optional<std::string> resolveEndpoints(std::string_view text, bool allowIPv6, const Lookup& lookup,
                                            std::string& error) {
    // Set once for the whole text, so several endpoint lines with names share the 6 s.
    const auto deadline = Clock::now() + kPassTime;
    std::string out;
    const auto lines = text::split(text, '\n');
    for (std::size_t i = 0; i < lines.size(); ++i) {
        std::string_view line = lines[i];
        std::string rewritten(line);
        // Matches only at the very start of a line; an indented "endpoint=" is copied as it is.
        if (text::startsWith(line, "endpoint=")) {
            const auto hostPort = splitHostPort(line.substr(9));
            if (!hostPort) {
                error = "invalid endpoint";
                return std::nullopt;
            }
            const auto port = text::parseUnsignedDecimal(hostPort->port);
            if (!port || *port == 0 || *port > 65535 || hostPort->port.empty() || hostPort->port[0] == '+') {
                error = "invalid endpoint port";
                return std::nullopt;
            }
            std::vector<net::IPAddress> candidates;
            // A literal needs no lookup and thus no network, but it passes the same family check
            // below.
            if (const auto literal = net::IPAddress::parse(hostPort->host)) {
                candidates.push_back(*literal);
            } else {
                LookupResult found = lookup(hostPort->host, deadline);
                if (!found.error.empty() || found.addresses.empty()) {
                    error = found.error.empty() ? "no such host" : found.error;
                    return std::nullopt;
                }
                candidates = std::move(found.addresses);
            }
            std::optional<net::IPAddress> chosen;
            // Unmapping comes before the family check, so a mapped IPv4 address is accepted
            // without IPv6. The first candidate that passes wins.
            for (const auto& candidate : candidates) {
                const auto a = unmapped(candidate);
                if (!a.v6 || allowIPv6) {
                    chosen = a;
                    break;
                }
            }
            if (!chosen) {
                error = "no usable endpoint address";
                return std::nullopt;
            }
            // IPv6 gets its brackets back, since its own colons would otherwise run into the port:
            // 2001:db8::7 and 443 give "[2001:db8::7]:443".
            rewritten = "endpoint=" + (chosen->v6 ? "[" + chosen->toString() + "]" : chosen->toString()) + ":" +
                        std::to_string(*port);
        }
        out += rewritten;
        // Newlines go only between pieces. Text ending in a newline splits into a last empty
        // piece, so the final newline survives and none is added where there was none.
        if (i + 1 < lines.size()) out += '\n';
    }
    return out;
}

std::optional<std::string> resolveEndpointLines(std::string_view text, bool allowIPv6, std::string& error) {
    const Lookup physicalLookup = [](const std::string& host, Clock::time_point passDeadline) {
        LookupResult last;
        for (const auto& resolver : endpointResolvers()) {
            // The try never outlasts the pass: with 1 s of the pass left, the resolver gets 1 s
            // instead of 3.
            const auto tryDeadline = std::min(passDeadline, Clock::now() + kTryTime);
            last = lookupWithResolver(host, resolver, tryDeadline, &engine::bindPhysicalSocket);
            // Any failure, even "no such host", moves on to the next resolver; if all fail, the
            // last one's error is reported.
            if (last.error.empty() && !last.addresses.empty()) return last;
        }
        return last;
    };
    return resolveEndpoints(text, allowIPv6, physicalLookup, error);
}

}  // namespace zavo::bridge

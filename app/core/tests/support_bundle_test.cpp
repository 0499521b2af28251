/*
 * Fills a snapshot with test keys, a whole profile and the server's addresses in many notations,
 * renders the support bundle from it and searches the text for each of them. The bundle is
 * rendered both with and without permission to show the server: the address may appear only in the
 * first case, keys and profile lines in neither. The helpers that encode keys serve both sides,
 * planting the forms in the journal and listing what must not be found. The last test covers the
 * writer that puts such a text into a new file.
 */
#include "zavo/app/support_bundle.hpp"

#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "zavo/netext/system/applied_record.hpp"

namespace zavo::app {
namespace {

namespace sys = netext::system;

// Each of the three keys contains '+' or '/', so its base64url form differs from the plain one.
// Keep that when replacing them, or the base64url search would test nothing new.
const std::string kPrivateKey = "gJISzGEYf0iFpIZ1wEO8+Jvb1KzHi9LukdOdI8FNZFf=";
const std::string kPresharedKey = "3R/x1lqzY0m9C+4Vb8nT2wQeKp7sLhJdFgAuXyZcWoE=";
const std::string kPublicKey = "kNo9eFpByFdSG6GPFCTkrIUz/lGAFlwZOitn7khORE4=";
const std::string kHost = "vpn.zavo-test.example.net";
const std::string kIPv4 = "203.0.113.7";
const std::string kIPv6 = "2001:db8:5::7";

// Built at start-up from the strings above. Globals in one file are initialized in the order they
// are defined, so this must stay below the keys and the host.
const std::string kProfile = "[Interface]\nPrivateKey = " + kPrivateKey +
                             "\nAddress = 10.8.0.2/32\nDNS = 10.8.0.1\nJc = 4\nJmin = 40\nJmax = 70\n"
                             "S1 = 17\nH1 = 1844674407\n\n[Peer]\nPublicKey = " + kPublicKey +
                             "\nPresharedKey = " + kPresharedKey + "\nAllowedIPs = 0.0.0.0/0, ::/0\nEndpoint = " +
                             kHost + ":51820\nPersistentKeepalive = 25\n";

// Collects six bits per character and emits a byte as soon as eight are there. A key has 43
// characters before its '=': 258 bits, which give 32 bytes and two left-over bits that are
// dropped.
std::vector<uint8_t> fromBase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::vector<uint8_t> out;
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        const auto at = alphabet.find(c);
        // Stops at the padding, but equally at '-' or '_', so base64url input would be cut short;
        // pass the standard form only.
        if (at == std::string::npos) break;
        bits = (bits << 6) | static_cast<uint32_t>(at);
        count += 6;
        if (count >= 8) {
            count -= 8;
            // Bits already emitted stay in the upper part of `bits`; the cast to one byte cuts
            // them off, and the unsigned shift lets them fall out at the top.
            out.push_back(static_cast<uint8_t>(bits >> count));
        }
    }
    return out;
}

std::string toBase64(const std::string& text) {
    static const char* alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size() - 2 would wrap around to a huge number for a text
    // shorter than two bytes.
    for (; i + 2 < text.size(); i += 3) {
        // The casts keep bytes from 0x80 up from being sign-extended, which would set the bits of
        // their neighbours.
        const uint32_t n = (uint8_t(text[i]) << 16) | (uint8_t(text[i + 1]) << 8) | uint8_t(text[i + 2]);
        for (int shift : {18, 12, 6, 0}) out += alphabet[(n >> shift) & 63];
    }
    // One or two bytes are left. One byte gives two characters and "==", two bytes give three
    // characters and "=".
    if (i < text.size()) {
        uint32_t n = uint8_t(text[i]) << 16;
        if (i + 1 < text.size()) n |= uint8_t(text[i + 1]) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += i + 1 < text.size() ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Every form a key may be written in: base64 with and without padding,
// base64url, hex in both cases.
std::vector<std::string> keyForms(const std::string& key) {
    // For a key without '=' find() returns npos, and substr() then takes the whole text.
    std::string unpadded = key.substr(0, key.find('='));
    std::string url = unpadded;
    std::replace(url.begin(), url.end(), '+', '-');
    std::replace(url.begin(), url.end(), '/', '_');
    std::string hex, upper;
    for (uint8_t byte : fromBase64(key)) {
        char piece[3];
        std::snprintf(piece, sizeof piece, "%02x", byte);
        hex += piece;
        std::snprintf(piece, sizeof piece, "%02X", byte);
        upper += piece;
    }
    // The order matters: leakySnapshot() picks the unpadded form by index 1 and the base64url form
    // by index 2.
    return {key, unpadded, url, hex, upper};
}

std::string lowered(std::string text) {
    // tolower() is undefined for negative values other than EOF, hence the cast for non-ASCII
    // bytes such as the bundle's Russian text.
    std::transform(text.begin(), text.end(), text.begin(), [](char c) { return std::tolower(static_cast<unsigned char>(c)); });
    return text;
}

// A connected tunnel whose secrets turn up everywhere they plausibly could.
SupportSnapshot leakySnapshot() {
    SupportSnapshot s;
    s.createdAt = "2026-12-20 10:00:00";
    s.appVersion = "1.4.0";
    s.serviceVersion = "1.4.0";
    s.system = "Linux 6.1.0 x86_64, Debian GNU/Linux 12 (bookworm)";
    s.statusTitle = "VPN подключён";
    auto& p = s.protection;
    p.state.status = netext::VPNStatus::connected;
    p.state.isConfigured = true;
    p.state.endpoint = kHost + ":51820";
    p.now = 1'800'000'000;
    p.state.statistics = TunnelStatistics{1, 2, p.now - 10};

    sys::AppliedRecord record;
    record.tunName = "zavo0";
    record.tunIndex = 7;
    record.addresses = {{7, {*sys::IPAddress::parse("10.8.0.2"), 32}}};
    // Both server addresses go into the record, and again into the guard's rules and the kernel
    // rules below. The test of serverAddressForms() relies on that: it drops the record and still
    // expects to find them.
    for (const auto& remote : {kIPv4, kIPv6}) {
        sys::RecordedRule rule;
        rule.kind = sys::RecordedRule::Kind::remoteDirect;
        rule.remote = sys::IPAddress::parse(remote);
        rule.family = rule.remote->family;
        record.rules.push_back(rule);
    }
    netext::control::Diagnosis d;
    d.guardInPlace = true;
    d.settingsRecord = sys::encodeRecord(record);
    d.guardRules = "table inet zavo_guard {\n  chain output {\n    ip daddr " + kIPv4 +
                   " udp dport 51820 accept\n    ip6 daddr " + kIPv6 + " udp dport 51820 accept\n  }\n}\n";
    p.diagnosis = d;

    p.network.links = {{1, "lo", "", true, 65536}, {2, "wl0", "", true, 1500}, {7, "zavo0", "tun", true, 1380}};
    p.network.addresses = {{2, "198.51.100.5/24"}, {7, "10.8.0.2/32"}};
    p.network.routes = {{AF_INET, "0.0.0.0/0", 254, "unicast", 2, "198.51.100.1", 600},
                        {AF_INET, "203.0.113.70/32", 254, "unicast", 2, "198.51.100.1", 0},
                        {AF_INET, kIPv4 + "/32", 31350, "throw", 0, "", 0}};
    p.network.rules = {{AF_INET, 31340, 254, kIPv4 + "/32", sys::kBypassMark, false, "lookup"},
                       {AF_INET6, 31340, 254, kIPv6 + "/128", sys::kBypassMark, false, "lookup"}};
    p.resolver.resolvConf = "nameserver 10.8.0.1\n";
    s.checks = {{"dns", "Имена разрешает VPN", CheckVerdict::pass, "ответ дал VPN"}};

    // Lower-case hex of the private key, planted in the journal as a form that a search for base64
    // would miss.
    const auto bytes = fromBase64(kPrivateKey);
    std::string hex;
    for (uint8_t b : bytes) {
        char piece[3];
        std::snprintf(piece, sizeof piece, "%02x", b);
        hex += piece;
    }
    s.journal.read = true;
    s.journal.text = "2026-12-20T09:59:58+0300 host zavo-packet-tunnel[812]: starting with profile:\n" + kProfile +
                     "2026-12-20T09:59:58+0300 host zavo-packet-tunnel[812]: resolved " + kHost + " to " + kIPv4 +
                     " and [2001:0db8:0005:0000:0000:0000:0000:0007]:51820, VPN.ZAVO-TEST.EXAMPLE.NET\n"
                     "2026-12-20T09:59:59+0300 host zavo-packet-tunnel[812]: key " + hex + " url " +
                     keyForms(kPublicKey)[2] + " raw " + keyForms(kPresharedKey)[1] + "\n"
                     "2026-12-20T10:00:00+0300 host zavo-packet-tunnel[812]: import vpn://" + toBase64(kProfile) + "\n"
                     "2026-12-20T10:00:00+0300 host zavo-packet-tunnel[812]: via ::ffff:" + kIPv4 + " handshake ok\n";
    return s;
}

// Whether `form` stands in `text` as an address or name of its own (not
// as the start of a longer one, as 203.0.113.7 is of 203.0.113.70).
bool mentions(const std::string& text, const std::string& form) {
    // Both texts are lowered, so the host in capitals and hex digits in either case are found.
    const std::string haystack = lowered(text), needle = lowered(form);
    for (auto at = haystack.find(needle); at != std::string::npos; at = haystack.find(needle, at + 1)) {
        const auto end = at + needle.size();
        if (end >= haystack.size() || !std::isalnum(static_cast<unsigned char>(haystack[end]))) return true;
    }
    return false;
}

// Keeps the key = value lines and leaves out section headers and blank lines, which carry nothing
// secret and could match elsewhere.
std::vector<std::string> profileLines() {
    std::vector<std::string> lines;
    std::istringstream in(kProfile);
    for (std::string line; std::getline(in, line);)
        if (line.find('=') != std::string::npos) lines.push_back(line);
    return lines;
}

TEST(SupportBundle, NoKeyProfileOrServerAddressGetsIn) {
    const std::string bundle = buildSupportBundle(leakySnapshot(), false);
    // Keys are searched with a plain find(), not mentions(): a key is a leak even when it is glued
    // to other text.
    for (const auto& key : {kPrivateKey, kPresharedKey, kPublicKey})
        for (const auto& form : keyForms(key)) EXPECT_EQ(bundle.find(form), std::string::npos) << form;
    // The IPv6 address is tried compressed, padded with zeros and with single zeros, so hiding one
    // notation and printing another does not pass.
    for (const auto& server : {kHost, kIPv4, kIPv6, std::string("2001:0db8:0005:0000:0000:0000:0000:0007"),
                               std::string("2001:db8:5:0:0:0:0:7")})
        EXPECT_FALSE(mentions(bundle, server)) << server;
    for (const auto& line : profileLines()) EXPECT_EQ(bundle.find(line), std::string::npos) << line;
    // The first 40 characters encode the first 30 bytes of the profile. Searching for this prefix
    // also catches an encoded profile that was cut off further on.
    EXPECT_EQ(bundle.find(toBase64(kProfile).substr(0, 40)), std::string::npos);
    // What support needs stays readable.
    EXPECT_NE(bundle.find("203.0.113.70/32"), std::string::npos) << "another address is not the server's";
    EXPECT_NE(bundle.find("zavo0 (tun) UP mtu 1380"), std::string::npos);
    EXPECT_NE(bundle.find("10.8.0.2/32"), std::string::npos);
    EXPECT_NE(bundle.find("пройдена: Имена разрешает VPN"), std::string::npos);
    // The marker shows that the address was replaced where it stood, and that its absence is not
    // just due to whole sections missing.
    EXPECT_NE(bundle.find("[сервер скрыт]"), std::string::npos);
}

TEST(SupportBundle, IncludeServerAddsTheAddressButNeverAKey) {
    const std::string bundle = buildSupportBundle(leakySnapshot(), true);
    EXPECT_NE(bundle.find("Сервер: " + kHost + ":51820"), std::string::npos);
    EXPECT_NE(bundle.find("ip daddr " + kIPv4), std::string::npos);
    for (const auto& key : {kPrivateKey, kPresharedKey, kPublicKey})
        for (const auto& form : keyForms(key)) EXPECT_EQ(bundle.find(form), std::string::npos) << form;
    // The Endpoint line is among these: even when the server may be shown, it must not appear as a
    // line of the profile.
    for (const auto& line : profileLines()) EXPECT_EQ(bundle.find(line), std::string::npos) << line;
}

TEST(SupportBundle, ServerFormsComeFromTheEndpointTheRecordAndTheRules) {
    auto s = leakySnapshot();
    // With the record gone and the endpoint changed, the old IPv4 and IPv6 addresses can only come
    // from the rules that remain in the snapshot.
    s.protection.diagnosis->settingsRecord.reset();
    s.protection.state.endpoint = "[2001:db8:9::1]:443";
    const auto forms = serverAddressForms(s.protection);
    // An endpoint with a port yields three forms here: as written, the bare address without
    // brackets and port, and the address written out in full.
    for (const auto& expected : {std::string("[2001:db8:9::1]:443"), std::string("2001:db8:9::1"),
                                 std::string("2001:0db8:0009:0000:0000:0000:0000:0001"), kIPv4, kIPv6})
        EXPECT_NE(std::find(forms.begin(), forms.end(), expected), forms.end()) << expected;
    // Longest first, so no shorter form cuts a longer one apart.
    EXPECT_TRUE(std::is_sorted(forms.begin(), forms.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); }));
}

TEST(SupportBundle, WritesANewPrivateFileOnly) {
    // mkdtemp() overwrites the six X in place, so this must be a writable array and not a pointer
    // to a literal.
    char pattern[] = "/tmp/zavo-bundle-XXXXXX";
    const std::filesystem::path dir = ::mkdtemp(pattern);
    // With the umask cleared, mode 0600 can only come from the writer itself. The umask belongs to
    // the whole process, so it is restored below.
    const mode_t old = ::umask(0);
    const auto file = dir / "support.txt";
    // The result is an optional error: nullopt means the file was written.
    EXPECT_EQ(writeNewPrivateFile(file, "first\n"), std::nullopt);
    struct stat st {};
    ASSERT_EQ(::lstat(file.c_str(), &st), 0);
    // The mask drops the file type but keeps the setuid, setgid and sticky bits, so these must be
    // clear as well.
    EXPECT_EQ(st.st_mode & 07777, 0600u);

    // An existing file is an error and stays as it was.
    EXPECT_NE(writeNewPrivateFile(file, "second\n"), std::nullopt);
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "first\n");

    // A symlink is never followed, dangling or not.
    const auto target = dir / "elsewhere.txt";
    // The target does not exist, so a writer that followed the link would create it. That is why
    // the target is checked as well as the returned error.
    std::filesystem::create_symlink(target, dir / "link.txt");
    EXPECT_NE(writeNewPrivateFile(dir / "link.txt", "x"), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(target));
    // A missing parent directory is reported as an error.
    EXPECT_NE(writeNewPrivateFile(dir / "missing-dir" / "a.txt", "x"), std::nullopt);
    ::umask(old);
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zavo::app

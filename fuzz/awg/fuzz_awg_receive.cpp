// The device's receive path on arbitrary datagrams. Two devices with fixed
// keys, a manual clock and a seeded random complete a handshake first, so the
// session (indices, keys) is the same on every run: seed inputs built from its
// real datagrams reach past mac1 and decryption, and mutations explore from
// there. Input: [mode][records...], record = [flags|advance ms][len hi][len lo][bytes].
// With the top flag bit set the record's bytes are XORed onto a fresh valid
// datagram from the peer (a transport packet, or an initiation when the
// length is odd), so mutations start from authentic traffic.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "zavo/awg/device.hpp"

using namespace zavo::awg;
using zavo::net::Endpoint;

namespace {

std::string hex(const PrivateKey& k) { return toHex32(k); }

PrivateKey key(uint8_t seed) {
    PrivateKey k;
    for (std::size_t i = 0; i < 32; ++i) k.bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
    clampPrivateKey(k);
    return k;
}

const char* kObfuscation =
    "jc=2\njmin=10\njmax=20\ns1=15\ns2=18\ns3=20\ns4=25\nh1=123456-123500\nh2=67543-67550\n"
    "h3=123123-123200\nh4=32345-32350\nheader_protection_key=" 
    "0707070707070707070707070707070707070707070707070707070707070707\nrandom_trailers=true\n";

struct Setup {
    ManualClock clock;
    SeededRandom randomA{11}, randomB{22};
    Device a{clock, randomA}, b{clock, randomB};
    Outbox outA, outB;
    Endpoint ea = *Endpoint::parse("192.0.2.1:51820");
    Endpoint eb = *Endpoint::parse("192.0.2.2:51821");

    PublicKey pa{}, pb{};
    std::vector<uint8_t> ping = std::vector<uint8_t>(28, 0);

    explicit Setup(bool obfuscated) {
        publicKeyFor(key(1), pa);
        publicKeyFor(key(2), pb);
        const std::string extra = obfuscated ? kObfuscation : "";
        a.set("private_key=" + hex(key(1)) + "\n" + extra + "public_key=" + toHex32(pb) +
                  "\nendpoint=192.0.2.2:51821\nallowed_ip=10.0.0.2/32\nallowed_ip=2001:db8::2/128\n",
              outA);
        b.set("private_key=" + hex(key(2)) + "\n" + extra + "public_key=" + toHex32(pa) +
                  "\nendpoint=192.0.2.1:51820\nallowed_ip=10.0.0.1/32\n",
              outB);
        a.up(outA);
        b.up(outB);
        // b initiates; deliver until quiet so a holds a confirmed session.
        ping[0] = 0x45, ping[3] = 28, ping[12] = 10, ping[15] = 2, ping[16] = 10, ping[19] = 1;
        b.handlePacket(ping, outB);
        for (int round = 0; round < 10; ++round) {
            for (std::size_t i = 0; i < outB.datagramCount(); ++i) a.handleDatagram(outB.datagram(i).bytes, eb, outA);
            outB.clear();
            for (std::size_t i = 0; i < outA.datagramCount(); ++i) b.handleDatagram(outA.datagram(i).bytes, ea, outB);
            outA.clear();
        }
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 1) return 0;
    Setup setup((data[0] & 1) != 0);
    std::size_t pos = 1;
    std::vector<uint8_t> datagram;
    while (pos + 3 <= size) {
        const bool derived = (data[pos] & 0x80) != 0;
        setup.clock.advance(std::chrono::milliseconds(data[pos] & 0x7F));
        const std::size_t length = static_cast<std::size_t>(data[pos + 1]) << 8 | data[pos + 2];
        pos += 3;
        const std::size_t take = std::min(length, size - pos);
        if (derived) {
            setup.outB.clear();
            if (length & 1) {
                setup.b.sendHandshakeInitiation(setup.pa, setup.outB);
            } else {
                setup.b.handlePacket(setup.ping, setup.outB);
            }
            if (setup.outB.datagramCount() == 0) continue;
            datagram = setup.outB.datagram(setup.outB.datagramCount() - 1).bytes;
            for (std::size_t i = 0; i < take && i < datagram.size(); ++i) datagram[i] ^= data[pos + i];
            if (take > datagram.size()) datagram.insert(datagram.end(), data + pos + datagram.size(), data + pos + take);
        } else {
            datagram.assign(data + pos, data + pos + take);
        }
        pos += take;
        setup.a.handleDatagram(datagram, setup.eb, setup.outA);
        setup.a.advance(setup.outA);
        setup.outA.clear();
    }
    // Whatever arrived, the device still answers its peer.
    (void)setup.a.get();
    return 0;
}

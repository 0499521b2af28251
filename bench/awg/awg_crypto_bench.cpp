// Sealing and opening one 1420-byte transport payload with the device's
// per-keypair AEAD context, against libcrypto's ChaCha20-Poly1305 driven the
// plain way on the same buffer (context set up once, nonce per packet),
// plus the full device send and receive path for the same packet.
// Prints the ratios to the raw reference at the end.
#include <benchmark/benchmark.h>

#include "bench_main.hpp"
#include <openssl/evp.h>

#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "zavo/awg/crypto.hpp"
#include "zavo/awg/device.hpp"

using namespace zavo::awg;
using zavo::net::Endpoint;

namespace {

// Times sealing plus opening of one packet at three levels: direct libcrypto calls, a pair of
// AEADKey objects, and two in-process devices passing an IPv4 packet. Each benchmark ends in
// record(), which stores the ns_per_packet counter; RatioReporter gathers that counter as runs are
// reported and prints the comparison once all are done. The two sides are tied together only by
// strings, the counter's name and the reference benchmark's name, so a rename has to be made in
// both places.
constexpr std::size_t kPayload = 1420;
void record(benchmark::State& state) {
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * kPayload);
    // Rate plus invert gives seconds per iteration, whatever the name says: 2,000,000 iterations
    // in one second yield 5e-7, which the reporter multiplies by 1e9 to get 500 ns.
    state.counters["ns_per_packet"] =
        benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void RawOpenSSLSealOpen(benchmark::State& state) {
    std::vector<uint8_t> key(32, 7), buffer(kPayload + 16, 1), out(kPayload);
    EVP_CIPHER_CTX* enc = EVP_CIPHER_CTX_new();
    EVP_CIPHER_CTX* dec = EVP_CIPHER_CTX_new();
    EVP_EncryptInit_ex(enc, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
    EVP_DecryptInit_ex(dec, EVP_chacha20_poly1305(), nullptr, key.data(), nullptr);
    uint64_t counter = 0;
    for (auto _ : state) {
        uint8_t nonce[12] = {};
        // The nonce is four zero bytes followed by the 8-byte counter in host byte order. The
        // counter moves on every pass, so no nonce repeats under this key.
        std::memcpy(nonce + 4, &counter, 8);
        ++counter;
        int len = 0;
        // Null cipher and key keep those set before the loop; only the nonce changes, so key setup
        // stays out of the timing.
        EVP_EncryptInit_ex(enc, nullptr, nullptr, nullptr, nonce);
        // Encrypts in place, so each pass seals the ciphertext left by the previous one. The 16
        // spare bytes at the end of the buffer take the tag.
        EVP_EncryptUpdate(enc, buffer.data(), &len, buffer.data(), kPayload);
        EVP_EncryptFinal_ex(enc, buffer.data() + kPayload, &len);
        EVP_CIPHER_CTX_ctrl(enc, EVP_CTRL_AEAD_GET_TAG, 16, buffer.data() + kPayload);
        EVP_DecryptInit_ex(dec, nullptr, nullptr, nullptr, nonce);
        // The expected tag has to be set before the final call, which returns 1 only if it
        // matches.
        EVP_CIPHER_CTX_ctrl(dec, EVP_CTRL_AEAD_SET_TAG, 16, buffer.data() + kPayload);
        EVP_DecryptUpdate(dec, out.data(), &len, buffer.data(), kPayload);
        if (EVP_DecryptFinal_ex(dec, out.data() + kPayload, &len) != 1) state.SkipWithError("open failed");
        benchmark::DoNotOptimize(out.data());
    }
    EVP_CIPHER_CTX_free(enc);
    EVP_CIPHER_CTX_free(dec);
    record(state);
}
BENCHMARK(RawOpenSSLSealOpen);

void DeviceKeySealOpen(benchmark::State& state) {
    std::vector<uint8_t> key(32, 7), buffer(kPayload + 16, 1), out(kPayload + 16);
    AEADKey sealer(key), opener(key);
    uint64_t counter = 0;
    for (auto _ : state) {
        // Input is the first 1420 bytes and output the whole 1436-byte buffer, leaving room for
        // the tag. The counter is raised only after opening, since both sides need the same value.
        sealer.seal(counter, ByteView(buffer).first(kPayload), {}, buffer);
        if (!opener.open(counter, buffer, {}, out)) state.SkipWithError("open failed");
        ++counter;
        benchmark::DoNotOptimize(out.data());
    }
    record(state);
}
BENCHMARK(DeviceKeySealOpen);

// The whole data path of two devices: route, pad, seal, frame on one side;
// classify, open, replay-check, route-check on the other.
void DevicePathSendReceive(benchmark::State& state) {
    // Nothing here advances this clock, so the devices see no time pass however many iterations
    // run.
    ManualClock clock;
    SeededRandom ra(1), rb(2);
    Device a(clock, ra), b(clock, rb);
    Outbox oa, ob;
    PrivateKey ka, kb;
    ka.bytes.fill(3);
    kb.bytes.fill(5);
    clampPrivateKey(ka);
    clampPrivateKey(kb);
    PublicKey pa{}, pb{};
    publicKeyFor(ka, pa);
    publicKeyFor(kb, pb);
    a.set("private_key=" + toHex32(ka) + "\npublic_key=" + toHex32(pb) +
              "\nendpoint=192.0.2.2:2\nallowed_ip=10.0.0.2/32\n", oa);
    b.set("private_key=" + toHex32(kb) + "\npublic_key=" + toHex32(pa) +
              "\nendpoint=192.0.2.1:1\nallowed_ip=10.0.0.1/32\n", ob);
    a.up(oa);
    b.up(ob);
    const Endpoint ea = *Endpoint::parse("192.0.2.1:1");
    const Endpoint eb = *Endpoint::parse("192.0.2.2:2");
    std::vector<uint8_t> packet(kPayload, 0);
    // 0x45 means IPv4 with a 20-byte header. The total length 1420 is 0x058C, stored high byte
    // first as 0x05 and 0x8C.
    packet[0] = 0x45, packet[2] = kPayload >> 8, packet[3] = kPayload & 0xFF;
    packet[12] = 10, packet[15] = 1, packet[16] = 10, packet[19] = 2;
    auto deliver = [&] {
        // Carries datagrams both ways for several rounds so the handshake can complete. Each
        // outbox is cleared after delivery, so nothing is delivered twice.
        for (int round = 0; round < 4; ++round) {
            for (std::size_t i = 0; i < oa.datagramCount(); ++i) b.handleDatagram(oa.datagram(i).bytes, ea, ob);
            oa.clear();
            for (std::size_t i = 0; i < ob.datagramCount(); ++i) a.handleDatagram(ob.datagram(i).bytes, eb, oa);
            ob.clear();
        }
    };
    // The first packet sets off the handshake outside the timed loop, which then measures an
    // established session.
    a.handlePacket(packet, oa);
    deliver();
    for (auto _ : state) {
        a.handlePacket(packet, oa);
        b.handleDatagram(oa.datagram(0).bytes, ea, ob);
        // Both outboxes are emptied on every pass, so exactly one packet must have come out of
        // this one.
        if (ob.packetCount() != 1) state.SkipWithError("not delivered");
        oa.clear();
        ob.clear();
    }
    record(state);
}
BENCHMARK(DevicePathSendReceive);

class RatioReporter : public benchmark::ConsoleReporter {
public:
    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs) {
            const auto it = run.counters.find("ns_per_packet");
            // Runs without the counter are left out; a later run of the same name replaces the
            // earlier figure.
            if (it != run.counters.end()) perPacket_[run.benchmark_name()] = it->second.value * 1e9;
        }
    }
    void Finalize() override {
        ConsoleReporter::Finalize();
        const double raw = perPacket_["RawOpenSSLSealOpen"];
        // Indexing the map yields 0 when the reference did not run, for example when filtered out;
        // no table is printed then, which also avoids dividing by zero.
        if (raw <= 0) return;
        std::printf("\nper 1420-byte packet, seal + open (reference: raw libcrypto = 1.00)\n");
        // Rows come in name order and include the reference itself at 1.00; 900 ns against a raw
        // 600 ns prints 1.50.
        for (const auto& [name, ns] : perPacket_) {
            std::printf("  %-28s %8.0f ns   ratio %.2f\n", name.c_str(), ns, ns / raw);
        }
    }

private:
    std::map<std::string, double> perPacket_;
};

}  // namespace

int main(int argc, char** argv) { return zavo::bench::runWithReporter<RatioReporter>(argc, argv); }

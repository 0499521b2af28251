// The vault's traffic as a peer could send it: a byte stream cut into frames,
// each frame a call envelope, each payload a vault request or reply, and the
// texts inside (accounts, requirement texts) read by their parsers. Anything
// that decodes must encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "zavo/common/direct_profile_vault.hpp"
#include "zavo/common/direct_vpn_contract.hpp"
#include "zavo/xpc/call_channel.hpp"
#include "zavo/xpc/code_requirement.hpp"
#include "zavo/xpc/frame.hpp"

namespace {

using namespace zavo;

void readText(const std::string& text) {
    try {
        (void)DirectVPNContract::owner(text);
    } catch (const DomainError&) {
    }
    if (auto requirement = xpc::CodeRequirement::parse(text)) {
        if (xpc::CodeRequirement::parse(requirement->text()) != requirement) std::abort();
    }
}

void readPayload(const xpc::Bytes& payload) {
    if (auto request = DirectProfileVault::decodeRequest(payload)) {
        if (DirectProfileVault::encode(*request) != payload) std::abort();
        for (const auto& argument : request->arguments) readText(argument);
    }
    for (auto selector : {DirectProfileVault::Selector::version, DirectProfileVault::Selector::store,
                          DirectProfileVault::Selector::remove}) {
        if (auto reply = DirectProfileVault::decodeReply(payload, selector)) {
            if (DirectProfileVault::encode(*reply) != payload) std::abort();
            if (reply->text) readText(*reply->text);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks how the stream arrives: in pieces of 1..256 bytes.
    const std::size_t piece = std::size_t{data[0]} + 1;
    const std::span<const std::uint8_t> stream(data + 1, size - 1);
    xpc::FrameDecoder decoder(4096);
    for (std::size_t at = 0; at < stream.size(); at += piece) {
        if (!decoder.feed(stream.subspan(at, std::min(piece, stream.size() - at)))) break;
        while (auto body = decoder.next()) {
            if (auto envelope = xpc::CallEnvelope::decode(*body)) {
                if (envelope->encode() != *body) std::abort();
                readPayload(envelope->payload);
            }
            readPayload(*body);
        }
    }
    return 0;
}

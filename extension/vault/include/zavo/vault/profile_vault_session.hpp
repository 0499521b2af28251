// The vault's side of one accepted connection: the caller's uid, captured at
// accept time, and the three calls. Every call gets exactly one reply.
#pragma once

#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>

#include <cstdint>
#include <string>
#include <string_view>

#include "zavo/common/direct_profile_vault.hpp"
#include "zavo/common/linux_wording.hpp"
#include "zavo/xpc/call_channel.hpp"

namespace zavo {

class ProfileVaultSession {
public:
    // The largest profile text stored, in UTF-8 bytes (half the parser's limit).
    static constexpr std::size_t maximumProfileBytes = 131'072;

    static constexpr std::string_view storeFailureText = wording::vaultStoreFailed.text;
    static constexpr std::string_view removeFailureText = "Не удалось удалить ключ профиля.";

    ProfileVaultSession(std::uint32_t uid, std::string version) : uid_(uid), version_(std::move(version)) {}

    std::uint32_t uid() const { return uid_; }

    // Answers one decoded call (runs store work; call off the loop).
    DirectProfileVault::Reply handle(const DirectProfileVault::Request& request) const;

    DirectProfileVault::Reply version() const;
    DirectProfileVault::Reply store(std::string_view profile, std::string_view identifier) const;
    DirectProfileVault::Reply remove(std::string_view account) const;

private:
    std::uint32_t uid_;
    std::string version_;
};

}  // namespace zavo

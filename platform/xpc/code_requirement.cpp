/*
 * Writes and reads the one supported form of requirement text, and checks a connected peer against
 * such a requirement. checkCodeIdentity() compares the bundle description first, then looks for
 * the peer's executable among the registered programs. checkPrivilegedService() puts checks on the
 * peer's uid and the socket's place in the file system in front of that. The first check that
 * fails decides the result.
 */
#include "zavo/xpc/code_requirement.hpp"

#include <sys/stat.h>

#include "zavo/common/trusted_file.hpp"

namespace zavo::xpc {

namespace {

constexpr std::string_view prefix = "anchor apple generic and identifier \"";
constexpr std::string_view middle = "\" and certificate leaf[subject.OU] = \"";

bool plainValue(std::string_view value) {
    if (value.empty()) {
        return false;
    }
    for (const char c : value) {
        // Plain char may be signed; without the cast, bytes from 0x80 up could compare below 0x20
        // and UTF-8 text would be refused.
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\' || byte < 0x20 || byte == 0x7f) {
            return false;
        }
    }
    return true;
}

}  // namespace

// Does not check the values: parse() reads the result back only if both are plain.
std::string CodeRequirement::text() const {
    std::string out;
    out.append(prefix).append(identifier).append(middle).append(teamIdentifier).append("\"");
    return out;
}

std::optional<CodeRequirement> CodeRequirement::parse(std::string_view text) {
    if (!text.starts_with(prefix) || !text.ends_with('"')) {
        return std::nullopt;
    }
    // If the text is the prefix alone, its own closing quote satisfies ends_with() and the count
    // wraps to npos. substr() then yields an empty rest, and the search for middle fails.
    const auto rest = text.substr(prefix.size(), text.size() - prefix.size() - 1);
    // The first match splits; a second one would end up in the team value, whose quote
    // plainValue() rejects.
    const auto split = rest.find(middle);
    if (split == std::string_view::npos) {
        return std::nullopt;
    }
    CodeRequirement requirement{std::string(rest.substr(0, split)), std::string(rest.substr(split + middle.size()))};
    if (!plainValue(requirement.identifier) || !plainValue(requirement.teamIdentifier)) {
        return std::nullopt;
    }
    return requirement;
}

CodeIdentityResult checkCodeIdentity(const PeerCredentials& peer, const CodeRequirement& requirement,
                                     const BundleInfo& bundle) {
    if (bundle.string("CFBundleIdentifier") != requirement.identifier ||
        bundle.string("ZavoTeamIdentifier") != requirement.teamIdentifier) {
        return CodeIdentityResult::bundleMismatch;
    }
    bool hidden = false;
    const auto executable = peer.executable(&hidden);
    if (!executable) {
        return hidden ? CodeIdentityResult::executableHidden : CodeIdentityResult::peerUnavailable;
    }
    for (const auto& program : bundle.executables()) {
        struct stat file {};
        // A relative path would resolve against this process's working directory, so it is
        // skipped, as is a program that is not installed.
        if (!program.is_absolute() || ::stat(program.c_str(), &file) != 0) {
            continue;
        }
        // Both numbers are needed, since inode numbers repeat across file systems.
        if (file.st_dev != executable->device || file.st_ino != executable->inode) {
            continue;
        }
        if (!S_ISREG(file.st_mode) || !rootOwnedAndLocked(file)) {
            return CodeIdentityResult::unsafeExecutable;
        }
        // The executable was read through the pid; only trust it while the
        // process behind the pidfd is still the one that connected.
        return peer.alive() ? CodeIdentityResult::satisfied : CodeIdentityResult::peerUnavailable;
    }
    return CodeIdentityResult::notRegistered;
}

CodeIdentityResult checkPrivilegedService(const PeerCredentials& peer, const std::filesystem::path& socketPath,
                                          const CodeRequirement& requirement, const BundleInfo& bundle) {
    if (peer.uid != 0) {
        return CodeIdentityResult::notPrivileged;
    }
    struct stat socket {};
    struct stat directory {};
    const auto parent = socketPath.parent_path();
    // lstat() does not follow a link in the last component, so a link in place of the socket or
    // its directory fails the type test. A bare file name has an empty parent, which fails as
    // well.
    if (::lstat(socketPath.c_str(), &socket) != 0 || !S_ISSOCK(socket.st_mode) || socket.st_uid != 0 ||
        ::lstat(parent.c_str(), &directory) != 0 || !S_ISDIR(directory.st_mode) || !rootOwnedAndLocked(directory)) {
        return CodeIdentityResult::notPrivileged;
    }
    const auto result = checkCodeIdentity(peer, requirement, bundle);
    return result == CodeIdentityResult::executableHidden ? CodeIdentityResult::satisfied : result;
}

}  // namespace zavo::xpc

// Code identity of a local peer.
//
// A requirement names a signing identifier and a developer team, written as
//   anchor apple generic and identifier "<identifier>" and certificate leaf[subject.OU] = "<team>"
// and is satisfied by a peer process when
//   - the bundle description of <identifier> names <identifier> and team <team>;
//   - the peer's executable is the very file (same device and inode) of one of
//     the programs that description registers;
//   - that file is a regular file owned by root and writable by nobody else
//     (so no user could have put other code there);
//   - the peer process is still the one that connected (checked through its
//     pidfd after the executable was read).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "zavo/bundle/bundle_info.hpp"
#include "zavo/xpc/peer_credentials.hpp"

namespace zavo::xpc {

struct CodeRequirement {
    std::string identifier;
    std::string teamIdentifier;

    // The requirement text.
    std::string text() const;
    // Reads a requirement text of exactly the form above; the quoted values
    // may not be empty nor hold quotes, backslashes or control characters.
    static std::optional<CodeRequirement> parse(std::string_view text);

    friend bool operator==(const CodeRequirement&, const CodeRequirement&) = default;
};

enum class CodeIdentityResult {
    satisfied,
    bundleMismatch,    // the description is for another identifier or team
    peerUnavailable,   // the peer has exited or its executable cannot be read
    notRegistered,     // the executable is none of the registered programs
    unsafeExecutable,  // registered, but not root-owned or writable by others
};

// Checks `peer` against `requirement`, with `bundle` the description of the
// requirement's identifier.
CodeIdentityResult checkCodeIdentity(const PeerCredentials& peer, const CodeRequirement& requirement,
                                     const BundleInfo& bundle);

}  // namespace zavo::xpc

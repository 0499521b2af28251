// The support archive ("velkora diagnostics"): one plain UTF-8 text file a
// user can read before sending it: versions, state, the saved routing, the
// self-check, what the service says (its record, the leak guard's table),
// links, addresses, routes, rules, the resolver and the service's last log
// lines.
//
// Nothing secret leaves: the whole text passes one redaction at the end,
// whatever section a secret slipped into. Anything shaped like a key (a run
// of 40 or more base64, base64url or hex characters) and every line that
// reads like a profile's setting are removed always; the server's address
// (host, host:port, every address it was reached at, in every written form)
// unless the user asks to include it.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "zavo/app/protection_check.hpp"
#include "zavo/app/system_state.hpp"

namespace zavo::app {

struct SupportSnapshot {
    std::string createdAt;  // local time, as printed
    std::string appVersion;
    std::string serviceVersion;
    std::string system;  // kernel and distribution
    std::string statusTitle;
    ProtectionSnapshot protection;
    std::vector<ProtectionCheckResult> checks;
    JournalLines journal;
};

std::string buildSupportBundle(const SupportSnapshot& snapshot, bool includeServer);

// The server's address in the forms it may be written in anywhere in the
// archive, longest first: the endpoint as configured, its host, the
// addresses of the service's exception rules (record and kernel alike).
std::vector<std::string> serverAddressForms(const ProtectionSnapshot& snapshot);

// The redaction itself (see above).
std::string redactSupportText(const std::string& text, const std::vector<std::string>& serverForms,
                              bool includeServer);

// Creates `path` (never an existing file or a symlink) with mode 0600 and
// writes `content` to it; an error text when it could not.
std::optional<std::string> writeNewPrivateFile(const std::filesystem::path& path, const std::string& content);

}  // namespace zavo::app

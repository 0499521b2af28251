// Configuration files for awg-peer: either configuration-protocol text
// (key=value lines as in a set request) or the sectioned [Interface]/[Peer]
// form of wg(8) setconf with AmneziaWG keys, which is turned into the former.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zavo::awgpeer {

// The set-request body for a file's text, or nothing with `error` set.
std::optional<std::string> setRequestFromFile(std::string_view text, std::string& error);

}  // namespace zavo::awgpeer

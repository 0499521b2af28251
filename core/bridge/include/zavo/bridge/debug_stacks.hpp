// The readable summary of the core's task dump returned by zavoDebugStacks.
#pragma once

#include <string>
#include <string_view>

namespace zavo::bridge {

inline constexpr std::size_t kMaxStackDump = 1048576;

// At most 1 MiB of the dump is read; task header lines ("task ...") are kept
// whole, tab-indented position lines and empty lines are dropped, other lines
// are cut before their last "(" and dropped when that is their first byte.
std::string summarizeStacks(std::string_view dump);

}  // namespace zavo::bridge

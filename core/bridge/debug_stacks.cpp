/*
 * Reduces a task dump to its task headers and function names in one pass. Kept lines are views
 * into the dump, copied out with a newline only between them, so the result never ends in one.
 */
#include "zavo/bridge/debug_stacks.hpp"

#include "zavo/common/text.hpp"

namespace zavo::bridge {

std::string summarizeStacks(std::string_view dump) {
    if (dump.size() > kMaxStackDump) dump = dump.substr(0, kMaxStackDump);
    std::string out;
    for (std::string_view line : text::split(dump, '\n')) {
        if (line.empty() || line.front() == '\t') continue;
        std::string_view kept = line;
        if (!text::startsWith(line, "task ")) {
            const std::size_t paren = line.rfind('(');
            if (paren == 0) continue;
            if (paren != std::string_view::npos) kept = line.substr(0, paren);
        }
        if (!out.empty()) out += '\n';
        out += kept;
    }
    return out;
}

}  // namespace zavo::bridge

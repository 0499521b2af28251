// Texts of the main window that follow from one connection snapshot: the
// status badge, the metric values, the profile and mode cards.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "zavo/app/mac_connection_state.hpp"

namespace zavo::ui {

std::string statusBadge(const app::MacConnectionState& state);
// A byte counter in binary units ("0 байт", "1,5 КБ", "8 ЭБ"); counters above
// the largest signed 64-bit value are shown as that value.
std::string byteCount(std::uint64_t bytes);
// Time since connecting, "m:ss" or "h:mm:ss"; negative spans read as 0:00.
std::string elapsed(std::chrono::seconds span);

}  // namespace zavo::ui

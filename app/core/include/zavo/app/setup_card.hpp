// The setup card's texts while the service is being activated, by phase.
#pragma once

#include <string>

#include "zavo/app/system_extension_controller.hpp"

namespace zavo::app {

struct SetupCardText {
    std::string title;
    std::string instructions;
    std::string approvalNote;  // only while awaiting approval
};

// Approval here is one path on every system version: the system's own
// administrator-password prompt for starting the tunnel service.
SetupCardText setupCardText(const SystemExtensionController::Phase& phase, bool importing);

}  // namespace zavo::app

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

// `newerSystem` picks the approval instructions of the newer system
// settings layout.
SetupCardText setupCardText(const SystemExtensionController::Phase& phase, bool importing, bool newerSystem = true);

}  // namespace zavo::app

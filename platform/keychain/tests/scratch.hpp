#pragma once

#include "zavo/test_support/scratch_directory.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace zavo::keychain::testing {

using ScratchDirectory = ::zavo::test_support::ScratchDirectory;

using ::zavo::test_support::readWhole;

}  // namespace zavo::keychain::testing

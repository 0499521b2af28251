// Byte-order helpers of the tunnel device: the project's shared ones.
#pragma once

#include "zavo/common/endian.hpp"

namespace zavo::awg {

using endian::loadBE16;
using endian::loadLE32;
using endian::loadLE64;
using endian::storeBE32;
using endian::storeBE64;
using endian::storeLE32;
using endian::storeLE64;

}  // namespace zavo::awg

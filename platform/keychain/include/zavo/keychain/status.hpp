// Result codes of keychain operations, with the values the rest of the
// system (and its users' bug reports) already know them by.
#pragma once

#include <cstdint>

namespace zavo::keychain {

using OSStatus = std::int32_t;

namespace status {
inline constexpr OSStatus success = 0;
inline constexpr OSStatus diskFull = -34;           // the item limit is reached
inline constexpr OSStatus io = -36;                 // reading or writing the store failed
inline constexpr OSStatus parameter = -50;          // a query that cannot name an item
inline constexpr OSStatus notAvailable = -25291;    // no store at all
inline constexpr OSStatus authFailed = -25293;      // the caller may not use this item
inline constexpr OSStatus noSuchKeychain = -25294;  // the store's directory is missing or unsafe
inline constexpr OSStatus duplicateItem = -25299;
inline constexpr OSStatus itemNotFound = -25300;
inline constexpr OSStatus dataTooLarge = -25302;
inline constexpr OSStatus decode = -26275;          // an item file that is not ours
inline constexpr OSStatus missingEntitlement = -34018;
}  // namespace status

}  // namespace zavo::keychain

// How much longer a wait in a test may take in this build: sanitizer builds
// run the same code several times slower, so a bound that says "answered
// promptly" scales with them instead of failing for the build's sake.
#pragma once

namespace zavo::test_support {

#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
inline constexpr int kTimeScale = 4;
#else
inline constexpr int kTimeScale = 1;
#endif

}  // namespace zavo::test_support

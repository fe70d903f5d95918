// CORVEX_SANITIZED: defined in a build under AddressSanitizer or ThreadSanitizer (in either
// compiler's spelling), for tests that reach a sanitizer's own interfaces or size their
// work to the build; testkit::kSanitized says the same as a value.
//
//   const size_t bytes = testkit::kSanitized ? 256 * 1024 : 1 << 20;
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CORVEX_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define CORVEX_SANITIZED 1
#endif
#endif

namespace corvex::testkit {

#ifdef CORVEX_SANITIZED
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif

}  // namespace corvex::testkit

// Whether this build runs under a sanitizer, for the tests whose limits or
// observations its runtime changes (memory it keeps aside or reserves, the
// /proc it reads, the handlers it installs). GCC and clang announce the
// sanitizers differently; this header asks both ways once.
#ifndef KDL_TESTSUPPORT_SANITIZERS_H_
#define KDL_TESTSUPPORT_SANITIZERS_H_

#if defined(__SANITIZE_ADDRESS__)
#define KDL_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KDL_ADDRESS_SANITIZER 1
#endif
#endif

#if defined(__SANITIZE_THREAD__)
#define KDL_THREAD_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define KDL_THREAD_SANITIZER 1
#endif
#endif

#if defined(KDL_ADDRESS_SANITIZER)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

#if defined(KDL_THREAD_SANITIZER)
constexpr bool kThreadSanitizer = true;
#else
constexpr bool kThreadSanitizer = false;
#endif

// Built with AddressSanitizer or ThreadSanitizer.
constexpr bool kSanitized = kAddressSanitizer || kThreadSanitizer;

#endif  // KDL_TESTSUPPORT_SANITIZERS_H_

// Whether the tests are built with AddressSanitizer or ThreadSanitizer, for
// the few that must skip or loosen a check there: gcc says so with
// __SANITIZE_ADDRESS__ and __SANITIZE_THREAD__, clang only through
// __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define SANITIZED_BUILD 1
#endif
#endif

#ifndef SANITIZED_BUILD
#define SANITIZED_BUILD 0
#endif

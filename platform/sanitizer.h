// Whether this build runs under AddressSanitizer. g++ defines __SANITIZE_ADDRESS__; clang 14
// answers only through __has_feature.
#pragma once

#if defined(__SANITIZE_ADDRESS__)
#define PRT_ASAN_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PRT_ASAN_BUILD 1
#endif
#endif
#ifndef PRT_ASAN_BUILD
#define PRT_ASAN_BUILD 0
#endif

// Symbol visibility for the public API. The library is built with hidden visibility; only what
// is marked QUORVEL_EXPORT is part of a shared build's interface.
#pragma once

#if defined(QUORVEL_SHARED)
#if defined(_WIN32)
#if defined(QUORVEL_BUILDING_LIBRARY)
#define QUORVEL_EXPORT __declspec(dllexport)
#else
#define QUORVEL_EXPORT __declspec(dllimport)
#endif
#else
#define QUORVEL_EXPORT __attribute__((visibility("default")))
#endif
#else
#define QUORVEL_EXPORT
#endif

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

// Marks a private member of an exported class that only the library's own code calls: no inline
// code of a public header reaches it, so a shared build keeps it out of its interface as it keeps
// the internals out. Windows has no such mark: a DLL exports every member of a class it exports.
#if defined(QUORVEL_SHARED) && !defined(_WIN32)
#define QUORVEL_LOCAL __attribute__((visibility("hidden")))
#else
#define QUORVEL_LOCAL
#endif

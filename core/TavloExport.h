#pragma once

// Marks what the shared library libtavlo.so exports: the facade and the types in its
// signatures. Everything else is compiled with hidden visibility and stays inside the library.
#if defined(__GNUC__)
#define TAVLO_EXPORT __attribute__((visibility("default")))
#define TAVLO_HIDDEN __attribute__((visibility("hidden")))
#else
#define TAVLO_EXPORT
#define TAVLO_HIDDEN
#endif

#ifndef FLUTTER_STANDIN_FLUTTER_EXPORT_H_
#define FLUTTER_STANDIN_FLUTTER_EXPORT_H_

// FLUTTER_DESKTOP_LIBRARY is defined while the engine library itself is built. On Windows the
// entry points live in flutter_windows.dll; natively the headless engine is linked in statically.
#if defined(FLUTTER_DESKTOP_LIBRARY)
#if defined(_WIN32)
#define FLUTTER_EXPORT __declspec(dllexport)
#else
#define FLUTTER_EXPORT __attribute__((visibility("default")))
#endif
#else
#if defined(_WIN32)
#define FLUTTER_EXPORT __declspec(dllimport)
#else
#define FLUTTER_EXPORT
#endif
#endif

#endif

#ifndef FLUTTER_STANDIN_FLUTTER_EXPORT_H_
#define FLUTTER_STANDIN_FLUTTER_EXPORT_H_

// The engine's C entry points live in flutter_windows.dll on Windows; natively they are linked
// in statically (headless engine), so the macro is empty there.
#if defined(_WIN32)
#if defined(FLUTTER_ENGINE_IMPLEMENTATION)
#define FLUTTER_EXPORT __declspec(dllexport)
#else
#define FLUTTER_EXPORT __declspec(dllimport)
#endif
#else
#define FLUTTER_EXPORT __attribute__((visibility("default")))
#endif

#endif

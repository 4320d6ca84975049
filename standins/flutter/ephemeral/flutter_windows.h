#ifndef FLUTTER_STANDIN_FLUTTER_WINDOWS_H_
#define FLUTTER_STANDIN_FLUTTER_WINDOWS_H_

// C entry points of the UI engine library, laid out as the pinned release's flutter_windows.dll
// expects (types, field order, enum values, signatures). Natively the engine is headless: the
// declarations that need Win32 types exist only in the Windows build.

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#if defined(_WIN32)
#include <dxgi.h>
#include <windows.h>
#endif

#include "flutter_export.h"
#include "flutter_messenger.h"
#include "flutter_plugin_registrar.h"

#if defined(__cplusplus)
extern "C" {
#endif

typedef void (*VoidCallback)(void* user_data);

typedef struct FlutterDesktopViewController* FlutterDesktopViewControllerRef;
typedef struct FlutterDesktopView* FlutterDesktopViewRef;
typedef struct FlutterDesktopEngine* FlutterDesktopEngineRef;

// The implicit view (the one a view controller makes) is view 0.
typedef int64_t FlutterDesktopViewId;

typedef enum {
    NoPreference,
    LowPowerPreference,
    HighPerformancePreference,
} FlutterDesktopGpuPreference;

typedef enum {
    Default,
    RunOnPlatformThread,
    RunOnSeparateThread,
} FlutterDesktopUIThreadPolicy;

typedef enum {
    DefaultAccessibilityMode,
    IAccessibleMode,
    IAccessibleExMode,
} FlutterDesktopAccessibilityMode;

typedef enum {
    DefaultImpeller,
    EnabledImpeller,
    DisabledImpeller,
} FlutterDesktopImpellerSwitch;

// 72 bytes on 64-bit Windows. Zero-initialise it: every field after dart_entrypoint_argv has
// its default at zero, and the engine reads all of them.
typedef struct {
    // Paths may be relative to the executable's directory.
    const wchar_t* assets_path;
    const wchar_t* icu_data_path;
    const wchar_t* aot_library_path;
    // Null or empty: the default entry point ("main").
    const char* dart_entrypoint;
    int dart_entrypoint_argc;
    // Copied during FlutterDesktopEngineCreate.
    const char** dart_entrypoint_argv;
    FlutterDesktopGpuPreference gpu_preference;
    FlutterDesktopUIThreadPolicy ui_thread_policy;
    FlutterDesktopAccessibilityMode accessibility_mode;
    FlutterDesktopImpellerSwitch impeller_switch;
    bool enable_flutter_gpu;
} FlutterDesktopEngineProperties;

// --- Engine ---

// Null when the properties are unusable (missing paths).
FLUTTER_EXPORT FlutterDesktopEngineRef
FlutterDesktopEngineCreate(const FlutterDesktopEngineProperties* engine_properties);

// Ends the engine and its registrars; callers must not use the engine afterwards.
FLUTTER_EXPORT bool FlutterDesktopEngineDestroy(FlutterDesktopEngineRef engine);

// Starts the engine (a view controller does it by itself). entry_point is the older way of
// naming the entry point; the properties' dart_entrypoint is the current one.
FLUTTER_EXPORT bool FlutterDesktopEngineRun(FlutterDesktopEngineRef engine,
                                            const char* entry_point);

// Kept for older hosts: the engine's work runs through the message loop by itself. Returns the
// nanoseconds until the next event (the maximum: none).
FLUTTER_EXPORT uint64_t FlutterDesktopEngineProcessMessages(FlutterDesktopEngineRef engine);

FLUTTER_EXPORT void FlutterDesktopEngineReloadSystemFonts(FlutterDesktopEngineRef engine);

FLUTTER_EXPORT FlutterDesktopPluginRegistrarRef
FlutterDesktopEngineGetPluginRegistrar(FlutterDesktopEngineRef engine, const char* plugin_name);

// Not a counted reference: take one with FlutterDesktopMessengerAddRef to outlive the engine.
FLUTTER_EXPORT FlutterDesktopMessengerRef
FlutterDesktopEngineGetMessenger(FlutterDesktopEngineRef engine);

// Null: the stand-in has no texture registrar.
FLUTTER_EXPORT FlutterDesktopTextureRegistrarRef
FlutterDesktopEngineGetTextureRegistrar(FlutterDesktopEngineRef engine);

// Runs `callback` once, on the UI thread, after the next frame is drawn.
FLUTTER_EXPORT void FlutterDesktopEngineSetNextFrameCallback(FlutterDesktopEngineRef engine,
                                                             VoidCallback callback,
                                                             void* user_data);

// True on the engine's platform (UI) thread; callable from any thread.
FLUTTER_EXPORT bool FlutterDesktopEngineIsPlatformThread(FlutterDesktopEngineRef engine);

// Runs `callback` once on the UI thread; `on_cancel` (may be null) instead when the task is
// dropped (the engine is shutting down). Callable from any thread.
FLUTTER_EXPORT void FlutterDesktopEnginePostPlatformThreadTask(FlutterDesktopEngineRef engine,
                                                               VoidCallback callback,
                                                               VoidCallback on_cancel,
                                                               void* user_data);

// Re-attaches the engine's output to the process's standard streams (after AllocConsole).
FLUTTER_EXPORT void FlutterDesktopResyncOutputStreams();

#if defined(_WIN32)

// --- View controller ---

// Takes ownership of `engine` (also on failure), runs it and creates its view: a child-capable
// window of the given size. Null on failure.
FLUTTER_EXPORT FlutterDesktopViewControllerRef
FlutterDesktopViewControllerCreate(int width, int height, FlutterDesktopEngineRef engine);

// Destroys the view and the engine it owns.
FLUTTER_EXPORT void FlutterDesktopViewControllerDestroy(FlutterDesktopViewControllerRef controller);

FLUTTER_EXPORT FlutterDesktopViewId
FlutterDesktopViewControllerGetViewId(FlutterDesktopViewControllerRef view_controller);

FLUTTER_EXPORT FlutterDesktopEngineRef
FlutterDesktopViewControllerGetEngine(FlutterDesktopViewControllerRef controller);

FLUTTER_EXPORT FlutterDesktopViewRef
FlutterDesktopViewControllerGetView(FlutterDesktopViewControllerRef controller);

FLUTTER_EXPORT void FlutterDesktopViewControllerForceRedraw(
    FlutterDesktopViewControllerRef controller);

// Lets the engine and its plug-ins see a top-level window message first. True when it was
// handled; then *result holds the message's result.
FLUTTER_EXPORT bool FlutterDesktopViewControllerHandleTopLevelWindowProc(
    FlutterDesktopViewControllerRef controller, HWND hwnd, UINT message, WPARAM wparam,
    LPARAM lparam, LRESULT* result);

// --- View ---

FLUTTER_EXPORT HWND FlutterDesktopViewGetHWND(FlutterDesktopViewRef view);

// The stand-in renders with GDI: no adapter (null, false).
FLUTTER_EXPORT IDXGIAdapter* FlutterDesktopViewGetGraphicsAdapter(FlutterDesktopViewRef view);
FLUTTER_EXPORT bool FlutterDesktopEngineGetGraphicsAdapter(FlutterDesktopEngineRef engine,
                                                           IDXGIAdapter** adapter_out);

// Lets the engine follow the application's lifecycle through windows it does not own. True
// when the message is consumed; then *result holds its result.
FLUTTER_EXPORT bool FlutterDesktopEngineProcessExternalWindowMessage(FlutterDesktopEngineRef engine,
                                                                     HWND hwnd, UINT message,
                                                                     WPARAM wparam, LPARAM lparam,
                                                                     LRESULT* result);

// --- Plug-in registrar, Windows part ---

typedef bool (*FlutterDesktopWindowProcCallback)(HWND hwnd, UINT message, WPARAM wparam,
                                                 LPARAM lparam, void* user_data, LRESULT* result);

// The implicit view, or null.
FLUTTER_EXPORT FlutterDesktopViewRef
FlutterDesktopPluginRegistrarGetView(FlutterDesktopPluginRegistrarRef registrar);

FLUTTER_EXPORT FlutterDesktopViewRef FlutterDesktopPluginRegistrarGetViewById(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopViewId view_id);

FLUTTER_EXPORT void FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate,
    void* user_data);

FLUTTER_EXPORT void FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(
    FlutterDesktopPluginRegistrarRef registrar, FlutterDesktopWindowProcCallback delegate);

FLUTTER_EXPORT bool FlutterDesktopPluginRegistrarGetGraphicsAdapter(
    FlutterDesktopPluginRegistrarRef registrar, IDXGIAdapter** adapter_out);

// --- Utilities ---

// 96 is 100 %. A null window: the primary monitor's.
FLUTTER_EXPORT UINT FlutterDesktopGetDpiForHWND(HWND hwnd);
FLUTTER_EXPORT UINT FlutterDesktopGetDpiForMonitor(HMONITOR monitor);

#endif  // _WIN32

#if defined(__cplusplus)
}
#endif

#endif

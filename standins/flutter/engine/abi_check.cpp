// The engine's C interface checked against the pinned release's published layout (64-bit
// Windows): a host built against these headers must run beside the real flutter_windows.dll,
// and a host built against the real headers beside ours. Only compile-time checks live here.

#include <flutter_windows.h>

#include <cstddef>
#include <type_traits>

namespace {

// Tests exact type identity, not convertibility: a signature that differs only by const or by
// integer width fails to compile.
template <typename Function, typename Expected>
constexpr bool kSame = std::is_same_v<Function, Expected>;

// --- flutter_messenger.h ---
static_assert(sizeof(FlutterDesktopMessage) == 40);
// These layout checks sit outside the _WIN64 guard, so they apply to every build that compiles
// this file; five 8-byte slots at 0, 8, 16, 24 and 32 make the 40 bytes.
static_assert(offsetof(FlutterDesktopMessage, struct_size) == 0);
static_assert(offsetof(FlutterDesktopMessage, channel) == 8);
static_assert(offsetof(FlutterDesktopMessage, message) == 16);
static_assert(offsetof(FlutterDesktopMessage, message_size) == 24);
static_assert(offsetof(FlutterDesktopMessage, response_handle) == 32);

// Callback typedefs are compared as whole pointer types, so parameter order, constness and return
// type must all match.
static_assert(kSame<FlutterDesktopBinaryReply, void (*)(const uint8_t*, size_t, void*)>);
static_assert(kSame<FlutterDesktopMessageCallback,
                    void (*)(FlutterDesktopMessengerRef, const FlutterDesktopMessage*, void*)>);
// Taking &Function gives a pointer to the declared function, so decltype sees the exact declared
// signature, return type included.
static_assert(kSame<decltype(&FlutterDesktopMessengerSend),
                    bool (*)(FlutterDesktopMessengerRef, const char*, const uint8_t*, size_t)>);
static_assert(kSame<decltype(&FlutterDesktopMessengerSendWithReply),
                    bool (*)(FlutterDesktopMessengerRef, const char*, const uint8_t*, size_t,
                             FlutterDesktopBinaryReply, void*)>);
static_assert(kSame<decltype(&FlutterDesktopMessengerSendResponse),
                    void (*)(FlutterDesktopMessengerRef, const FlutterDesktopMessageResponseHandle*,
                             const uint8_t*, size_t)>);
static_assert(
    kSame<decltype(&FlutterDesktopMessengerSetCallback),
          void (*)(FlutterDesktopMessengerRef, const char*, FlutterDesktopMessageCallback, void*)>);
// AddRef/Release and Lock/Unlock are checked as pairs; each takes a FlutterDesktopMessengerRef,
// and AddRef and Lock return one.
static_assert(kSame<decltype(&FlutterDesktopMessengerAddRef),
                    FlutterDesktopMessengerRef (*)(FlutterDesktopMessengerRef)>);
static_assert(
    kSame<decltype(&FlutterDesktopMessengerRelease), void (*)(FlutterDesktopMessengerRef)>);
static_assert(
    kSame<decltype(&FlutterDesktopMessengerIsAvailable), bool (*)(FlutterDesktopMessengerRef)>);
static_assert(kSame<decltype(&FlutterDesktopMessengerLock),
                    FlutterDesktopMessengerRef (*)(FlutterDesktopMessengerRef)>);
static_assert(
    kSame<decltype(&FlutterDesktopMessengerUnlock), void (*)(FlutterDesktopMessengerRef)>);

// --- flutter_plugin_registrar.h ---
static_assert(
    kSame<FlutterDesktopOnPluginRegistrarDestroyed, void (*)(FlutterDesktopPluginRegistrarRef)>);
// Registrar accessors take the plugin registrar ref and hand back the engine-wide messenger and
// texture registrar refs.
static_assert(kSame<decltype(&FlutterDesktopPluginRegistrarGetMessenger),
                    FlutterDesktopMessengerRef (*)(FlutterDesktopPluginRegistrarRef)>);
static_assert(kSame<decltype(&FlutterDesktopRegistrarGetTextureRegistrar),
                    FlutterDesktopTextureRegistrarRef (*)(FlutterDesktopPluginRegistrarRef)>);
static_assert(
    kSame<decltype(&FlutterDesktopPluginRegistrarSetDestructionHandler),
          void (*)(FlutterDesktopPluginRegistrarRef, FlutterDesktopOnPluginRegistrarDestroyed)>);

// --- flutter_texture_registrar.h ---
static_assert(
    kSame<decltype(&FlutterDesktopTextureRegistrarRegisterExternalTexture),
          int64_t (*)(FlutterDesktopTextureRegistrarRef, const FlutterDesktopTextureInfo*)>);
// Unregister spells its callback as a bare void (*)(void*) plus user data; VoidCallback is checked
// below to be that same type.
static_assert(kSame<decltype(&FlutterDesktopTextureRegistrarUnregisterExternalTexture),
                    void (*)(FlutterDesktopTextureRegistrarRef, int64_t, void (*)(void*), void*)>);
// Texture ids are int64_t in both directions: returned by register, passed to unregister and to
// mark-frame-available.
static_assert(kSame<decltype(&FlutterDesktopTextureRegistrarMarkExternalTextureFrameAvailable),
                    bool (*)(FlutterDesktopTextureRegistrarRef, int64_t)>);

// --- flutter_windows.h: engine ---
static_assert(kSame<VoidCallback, void (*)(void*)>);
// View ids are 64-bit integers, the same width as texture ids.
static_assert(kSame<FlutterDesktopViewId, int64_t>);
// Engine lifetime functions: creation reads the properties struct whose layout is pinned in the
// Windows-only block below.
static_assert(kSame<decltype(&FlutterDesktopEngineCreate),
                    FlutterDesktopEngineRef (*)(const FlutterDesktopEngineProperties*)>);
static_assert(kSame<decltype(&FlutterDesktopEngineDestroy), bool (*)(FlutterDesktopEngineRef)>);
static_assert(
    kSame<decltype(&FlutterDesktopEngineRun), bool (*)(FlutterDesktopEngineRef, const char*)>);
// The 64-bit return type is checked on every build, independent of the Windows-only block.
static_assert(
    kSame<decltype(&FlutterDesktopEngineProcessMessages), uint64_t (*)(FlutterDesktopEngineRef)>);
static_assert(
    kSame<decltype(&FlutterDesktopEngineReloadSystemFonts), void (*)(FlutterDesktopEngineRef)>);
static_assert(kSame<decltype(&FlutterDesktopEngineGetPluginRegistrar),
                    FlutterDesktopPluginRegistrarRef (*)(FlutterDesktopEngineRef, const char*)>);
static_assert(kSame<decltype(&FlutterDesktopEngineGetMessenger),
                    FlutterDesktopMessengerRef (*)(FlutterDesktopEngineRef)>);
static_assert(kSame<decltype(&FlutterDesktopEngineGetTextureRegistrar),
                    FlutterDesktopTextureRegistrarRef (*)(FlutterDesktopEngineRef)>);
static_assert(kSame<decltype(&FlutterDesktopEngineSetNextFrameCallback),
                    void (*)(FlutterDesktopEngineRef, VoidCallback, void*)>);
static_assert(
    kSame<decltype(&FlutterDesktopEngineIsPlatformThread), bool (*)(FlutterDesktopEngineRef)>);
static_assert(kSame<decltype(&FlutterDesktopEnginePostPlatformThreadTask),
                    void (*)(FlutterDesktopEngineRef, VoidCallback, VoidCallback, void*)>);
// The only engine-level function here that takes no engine: its parameter list is empty.
static_assert(kSame<decltype(&FlutterDesktopResyncOutputStreams), void (*)()>);

#if defined(_WIN32) && defined(_WIN64)

// --- flutter_windows.h: the engine's properties, as the DLL reads them ---
static_assert(sizeof(FlutterDesktopGpuPreference) == 4);
// Each enum must be 4 bytes because the properties struct places two per 8-byte slot; a wider enum
// would shift every later offset.
static_assert(sizeof(FlutterDesktopUIThreadPolicy) == 4);
static_assert(sizeof(FlutterDesktopAccessibilityMode) == 4);
static_assert(sizeof(FlutterDesktopImpellerSwitch) == 4);
// Enumerator values are part of the binary interface: the DLL reads the integer, so reordering an
// enum would change its meaning across the boundary with no compile error elsewhere.
static_assert(NoPreference == 0 && LowPowerPreference == 1 && HighPerformancePreference == 2);
static_assert(Default == 0 && RunOnPlatformThread == 1 && RunOnSeparateThread == 2);
static_assert(DefaultAccessibilityMode == 0 && IAccessibleMode == 1 && IAccessibleExMode == 2);
static_assert(DefaultImpeller == 0 && EnabledImpeller == 1 && DisabledImpeller == 2);

// Layout traced: four pointers at 0 to 24, argc at 32, argv at 40, the four 4-byte enums at 48,
// 52, 56 and 60, the bool at 64; 8-byte alignment then rounds 65 bytes up to 72.
static_assert(sizeof(FlutterDesktopEngineProperties) == 72);
static_assert(alignof(FlutterDesktopEngineProperties) == 8);
static_assert(offsetof(FlutterDesktopEngineProperties, assets_path) == 0);
static_assert(offsetof(FlutterDesktopEngineProperties, icu_data_path) == 8);
static_assert(offsetof(FlutterDesktopEngineProperties, aot_library_path) == 16);
static_assert(offsetof(FlutterDesktopEngineProperties, dart_entrypoint) == 24);
static_assert(offsetof(FlutterDesktopEngineProperties, dart_entrypoint_argc) == 32);
static_assert(offsetof(FlutterDesktopEngineProperties, dart_entrypoint_argv) == 40);
static_assert(offsetof(FlutterDesktopEngineProperties, gpu_preference) == 48);
static_assert(offsetof(FlutterDesktopEngineProperties, ui_thread_policy) == 52);
static_assert(offsetof(FlutterDesktopEngineProperties, accessibility_mode) == 56);
static_assert(offsetof(FlutterDesktopEngineProperties, impeller_switch) == 60);
static_assert(offsetof(FlutterDesktopEngineProperties, enable_flutter_gpu) == 64);
// Types are pinned as well as offsets: assets_path is a wide string, while dart_entrypoint_argv
// stays a narrow char array, so paths and arguments use different character widths.
static_assert(kSame<decltype(FlutterDesktopEngineProperties::assets_path), const wchar_t*>);
static_assert(kSame<decltype(FlutterDesktopEngineProperties::dart_entrypoint_argv), const char**>);
static_assert(kSame<decltype(FlutterDesktopEngineProperties::enable_flutter_gpu), bool>);

// --- flutter_windows.h: view controller, view, registrar and utilities ---
static_assert(kSame<decltype(&FlutterDesktopViewControllerCreate),
                    FlutterDesktopViewControllerRef (*)(int, int, FlutterDesktopEngineRef)>);
static_assert(kSame<decltype(&FlutterDesktopViewControllerDestroy),
                    void (*)(FlutterDesktopViewControllerRef)>);
static_assert(kSame<decltype(&FlutterDesktopViewControllerGetViewId),
                    FlutterDesktopViewId (*)(FlutterDesktopViewControllerRef)>);
static_assert(kSame<decltype(&FlutterDesktopViewControllerGetEngine),
                    FlutterDesktopEngineRef (*)(FlutterDesktopViewControllerRef)>);
static_assert(kSame<decltype(&FlutterDesktopViewControllerGetView),
                    FlutterDesktopViewRef (*)(FlutterDesktopViewControllerRef)>);
static_assert(kSame<decltype(&FlutterDesktopViewControllerForceRedraw),
                    void (*)(FlutterDesktopViewControllerRef)>);
// Window-procedure hooks use the Win32 message parameters plus an LRESULT out-parameter, which is
// why this block needs Windows types and sits under the _WIN32 guard.
static_assert(
    kSame<decltype(&FlutterDesktopViewControllerHandleTopLevelWindowProc),
          bool (*)(FlutterDesktopViewControllerRef, HWND, UINT, WPARAM, LPARAM, LRESULT*)>);
static_assert(kSame<decltype(&FlutterDesktopViewGetHWND), HWND (*)(FlutterDesktopViewRef)>);
// IDXGIAdapter comes back in two shapes: the view getter returns the pointer, while the engine and
// registrar getters return bool and write through an IDXGIAdapter** out-parameter.
static_assert(kSame<decltype(&FlutterDesktopViewGetGraphicsAdapter),
                    IDXGIAdapter* (*)(FlutterDesktopViewRef)>);
static_assert(kSame<decltype(&FlutterDesktopEngineGetGraphicsAdapter),
                    bool (*)(FlutterDesktopEngineRef, IDXGIAdapter**)>);
static_assert(kSame<decltype(&FlutterDesktopEngineProcessExternalWindowMessage),
                    bool (*)(FlutterDesktopEngineRef, HWND, UINT, WPARAM, LPARAM, LRESULT*)>);
// In the callback type the user data comes after the message parameters and before the LRESULT*,
// unlike the controller and engine hooks, which take their ref first.
static_assert(
    kSame<FlutterDesktopWindowProcCallback, bool (*)(HWND, UINT, WPARAM, LPARAM, void*, LRESULT*)>);
static_assert(kSame<decltype(&FlutterDesktopPluginRegistrarGetView),
                    FlutterDesktopViewRef (*)(FlutterDesktopPluginRegistrarRef)>);
// Lookup by id uses FlutterDesktopViewId, so it is tied to the int64_t check above.
static_assert(
    kSame<decltype(&FlutterDesktopPluginRegistrarGetViewById),
          FlutterDesktopViewRef (*)(FlutterDesktopPluginRegistrarRef, FlutterDesktopViewId)>);
static_assert(
    kSame<decltype(&FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate),
          void (*)(FlutterDesktopPluginRegistrarRef, FlutterDesktopWindowProcCallback, void*)>);
static_assert(kSame<decltype(&FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate),
                    void (*)(FlutterDesktopPluginRegistrarRef, FlutterDesktopWindowProcCallback)>);
static_assert(kSame<decltype(&FlutterDesktopPluginRegistrarGetGraphicsAdapter),
                    bool (*)(FlutterDesktopPluginRegistrarRef, IDXGIAdapter**)>);
// The DPI helpers take a raw HWND or HMONITOR and need no engine.
static_assert(kSame<decltype(&FlutterDesktopGetDpiForHWND), UINT (*)(HWND)>);
static_assert(kSame<decltype(&FlutterDesktopGetDpiForMonitor), UINT (*)(HMONITOR)>);

#endif

}  // namespace

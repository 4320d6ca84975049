#ifndef FLUTTER_STANDIN_PLUGIN_REGISTRAR_WINDOWS_H_
#define FLUTTER_STANDIN_PLUGIN_REGISTRAR_WINDOWS_H_

#if defined(_WIN32)

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <optional>

#include <flutter_windows.h>
#include "flutter_view.h"
#include "plugin_registrar.h"

namespace flutter {

// Returns a value when it handled the message.
using WindowProcDelegate =
    std::function<std::optional<LRESULT>(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)>;

class PluginRegistrarWindows : public PluginRegistrar {
  public:
    explicit PluginRegistrarWindows(FlutterDesktopPluginRegistrarRef core_registrar)
        : PluginRegistrar(core_registrar) {
        FlutterDesktopViewRef view = FlutterDesktopPluginRegistrarGetView(core_registrar);
        if (view) {
            view_ = std::make_unique<FlutterView>(view);
        }
    }

    ~PluginRegistrarWindows() override {
        // Plug-ins may still reach the view or the delegates while they go.
        ClearPlugins();
        if (!delegates_.empty()) {
            FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(
                registrar(), &OnTopLevelWindowProc);
        }
    }

    // Null when the engine has no view.
    FlutterView* GetView() { return view_.get(); }

    // The delegate sees the host's top-level window messages before the host does. Returns an id
    // for UnregisterTopLevelWindowProcDelegate.
    int RegisterTopLevelWindowProcDelegate(WindowProcDelegate delegate) {
        if (delegates_.empty()) {
            FlutterDesktopPluginRegistrarRegisterTopLevelWindowProcDelegate(
                registrar(), &OnTopLevelWindowProc, this);
        }
        int id = next_delegate_id_++;
        delegates_.emplace(id, std::move(delegate));
        return id;
    }

    void UnregisterTopLevelWindowProcDelegate(int proc_id) {
        delegates_.erase(proc_id);
        if (delegates_.empty()) {
            FlutterDesktopPluginRegistrarUnregisterTopLevelWindowProcDelegate(
                registrar(), &OnTopLevelWindowProc);
        }
    }

  private:
    static bool OnTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam,
                                     void* user_data, LRESULT* result) {
        auto* self = static_cast<PluginRegistrarWindows*>(user_data);
        std::optional<LRESULT> handled;
        for (auto& [id, delegate] : self->delegates_) {
            std::optional<LRESULT> answer = delegate(hwnd, message, wparam, lparam);
            // Every delegate sees the message; the first answer counts.
            if (answer && !handled) {
                handled = answer;
            }
        }
        if (handled) {
            *result = *handled;
            return true;
        }
        return false;
    }

    std::unique_ptr<FlutterView> view_;
    std::map<int, WindowProcDelegate> delegates_;
    int next_delegate_id_ = 1;
};

}  // namespace flutter

#endif  // _WIN32

#endif

/*
 * Builds a view controller that takes the engine over from a FlutterEngine wrapper. A failure at
 * either step leaves controller_ null, and every method then does nothing.
 */
#include <flutter/flutter_view_controller.h>

namespace flutter {

FlutterViewController::FlutterViewController(int width, int height, const DartProject& project) {
    auto engine = std::make_shared<FlutterEngine>(project);
    FlutterDesktopEngineRef core_engine = engine->RelinquishEngine();
    if (!core_engine) {
        return;
    }
    // The controller owns the engine from here on, also when it fails.
    controller_ = FlutterDesktopViewControllerCreate(width, height, core_engine);
    if (!controller_) {
        // The failed create already owns the handle, so the wrapper forgets it before going out of
        // scope.
        engine->engine_ = nullptr;
        return;
    }
    engine_ = std::move(engine);
    view_ = std::make_unique<FlutterView>(FlutterDesktopViewControllerGetView(controller_));
}

FlutterViewController::~FlutterViewController() {
    if (controller_) {
        FlutterDesktopViewControllerDestroy(controller_);
    }
    // The wrapper may still be shared elsewhere, so its handle is nulled once the controller that
    // owned it is destroyed.
    if (engine_) {
        engine_->engine_ = nullptr;
    }
}

void FlutterViewController::ForceRedraw() {
    if (controller_) {
        FlutterDesktopViewControllerForceRedraw(controller_);
    }
}

std::optional<LRESULT> FlutterViewController::HandleTopLevelWindowProc(HWND hwnd, UINT message,
                                                                       WPARAM wparam,
                                                                       LPARAM lparam) {
    if (!controller_) {
        return std::nullopt;
    }
    LRESULT result = 0;
    // A result is returned only when the controller handled the message; nullopt leaves the
    // message to the caller's own handling.
    if (FlutterDesktopViewControllerHandleTopLevelWindowProc(controller_, hwnd, message, wparam,
                                                             lparam, &result)) {
        return result;
    }
    return std::nullopt;
}

}  // namespace flutter

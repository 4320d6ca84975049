#ifndef FLUTTER_STANDIN_FLUTTER_VIEW_CONTROLLER_H_
#define FLUTTER_STANDIN_FLUTTER_VIEW_CONTROLLER_H_

#if defined(_WIN32)

#include <windows.h>

#include <memory>
#include <optional>

#include <flutter_windows.h>
#include "dart_project.h"
#include "flutter_engine.h"
#include "flutter_view.h"

namespace flutter {

// Runs an engine with a view of the given size. When either cannot be made, engine() and
// view() are null.
class FlutterViewController {
  public:
    FlutterViewController(int width, int height, const DartProject& project);
    virtual ~FlutterViewController();
    FlutterViewController(const FlutterViewController&) = delete;
    FlutterViewController& operator=(const FlutterViewController&) = delete;

    FlutterEngine* engine() const { return engine_.get(); }
    FlutterView* view() const { return view_.get(); }

    void ForceRedraw();

    // The engine and its plug-ins see the host's top-level window messages first; a value means
    // the message was handled and is its result.
    std::optional<LRESULT> HandleTopLevelWindowProc(HWND hwnd, UINT message, WPARAM wparam,
                                                    LPARAM lparam);

  private:
    std::shared_ptr<FlutterEngine> engine_;
    std::unique_ptr<FlutterView> view_;
    FlutterDesktopViewControllerRef controller_ = nullptr;
};

}  // namespace flutter

#endif  // _WIN32

#endif

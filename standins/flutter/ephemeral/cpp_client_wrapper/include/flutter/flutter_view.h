#ifndef FLUTTER_STANDIN_FLUTTER_VIEW_H_
#define FLUTTER_STANDIN_FLUTTER_VIEW_H_

#if defined(_WIN32)

#include <windows.h>

#include <flutter_windows.h>

namespace flutter {

// The engine's view: a window the host parents into its own.
class FlutterView {
  public:
    explicit FlutterView(FlutterDesktopViewRef view) : view_(view) {}
    virtual ~FlutterView() = default;
    FlutterView(const FlutterView&) = delete;
    FlutterView& operator=(const FlutterView&) = delete;

    HWND GetNativeWindow() { return FlutterDesktopViewGetHWND(view_); }

  private:
    FlutterDesktopViewRef view_;
};

}  // namespace flutter

#endif  // _WIN32

#endif

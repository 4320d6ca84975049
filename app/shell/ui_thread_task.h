#pragma once

#include <windows.h>

#include <functional>

namespace corvel {

// Carries a callback to the UI thread. The window that receives the message owns the record.
struct UiThreadTask {
    std::function<void()> callback;
    HWND target = nullptr;
};

inline constexpr UINT kUiThreadTaskMessage = WM_APP + 1;

// Posts a task for `target` to `window`. The record is freed here when the post fails, since no
// window will ever receive it.
bool PostUiThreadTask(HWND window, HWND target, std::function<void()> callback);

// Handles the task message: runs the callback only while its target window still exists, then
// frees the record.
LRESULT RunUiThreadTask(LPARAM lparam) noexcept;

}  // namespace corvel

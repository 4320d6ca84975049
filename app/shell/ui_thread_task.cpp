/*
 * Moves a callback to a window's thread inside a heap record whose address rides in the message's
 * lparam.
 */
#include "app/shell/ui_thread_task.h"

#include <memory>

namespace corvel {

bool PostUiThreadTask(HWND window, HWND target, std::function<void()> callback) {
    auto task = std::make_unique<UiThreadTask>(UiThreadTask{std::move(callback), target});
    if (!PostMessageW(window, kUiThreadTaskMessage, 0, reinterpret_cast<LPARAM>(task.get()))) {
        return false;
    }
    // Ownership passes to the message only once the post has succeeded.
    task.release();
    return true;
}

LRESULT RunUiThreadTask(LPARAM lparam) noexcept {
    // Taking ownership first frees the record even when the target is gone and the callback is
    // skipped.
    std::unique_ptr<UiThreadTask> task(reinterpret_cast<UiThreadTask*>(lparam));
    if (task && task->callback && IsWindow(task->target)) {
        task->callback();
    }
    return 0;
}

}  // namespace corvel

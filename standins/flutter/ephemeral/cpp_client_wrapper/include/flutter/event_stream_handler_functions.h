/*
 * Adapts two std::function callbacks into a StreamHandler, so a listen and cancel pair can be
 * given as lambdas instead of a subclass. Each Internal hook forwards its arguments to the stored
 * function, moving the sink on, and when that function is empty it returns an error with code
 * "error" instead of calling it.
 */
#ifndef FLUTTER_STANDIN_EVENT_STREAM_HANDLER_FUNCTIONS_H_
#define FLUTTER_STANDIN_EVENT_STREAM_HANDLER_FUNCTIONS_H_

#include <functional>
#include <memory>

#include "event_sink.h"
#include "event_stream_handler.h"

namespace flutter {

template <typename T>
using StreamHandlerListen = std::function<std::unique_ptr<StreamHandlerError<T>>(
    const T* arguments, std::unique_ptr<EventSink<T>>&& events)>;
template <typename T>
using StreamHandlerCancel =
    std::function<std::unique_ptr<StreamHandlerError<T>>(const T* arguments)>;

// A StreamHandler made of two functions; a missing one answers with an error.
template <typename T>
class StreamHandlerFunctions : public StreamHandler<T> {
  public:
    // Either function may be empty; nothing is checked here, so an empty one only shows up later
    // as an error answer to the UI's listen or cancel request.
    StreamHandlerFunctions(StreamHandlerListen<T> on_listen, StreamHandlerCancel<T> on_cancel)
        : on_listen_(std::move(on_listen)), on_cancel_(std::move(on_cancel)) {}

  protected:
    std::unique_ptr<StreamHandlerError<T>> OnListenInternal(
        const T* arguments, std::unique_ptr<EventSink<T>>&& events) override {
        if (on_listen_) {
            return on_listen_(arguments, std::move(events));
        }
        return std::make_unique<StreamHandlerError<T>>("error", "No OnListen handler set", nullptr);
    }
    std::unique_ptr<StreamHandlerError<T>> OnCancelInternal(const T* arguments) override {
        if (on_cancel_) {
            return on_cancel_(arguments);
        }
        return std::make_unique<StreamHandlerError<T>>("error", "No OnCancel handler set", nullptr);
    }

  private:
    StreamHandlerListen<T> on_listen_;
    StreamHandlerCancel<T> on_cancel_;
};

}  // namespace flutter

#endif

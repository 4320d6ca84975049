/*
 * Defines the handler interface an event channel calls when the UI starts or stops listening, plus
 * the error record such a call may return. OnListen and OnCancel are non-virtual entry points that
 * forward straight to the protected pure virtual Internal hooks, so subclasses override only
 * those. A null result means the request succeeded.
 */
#ifndef FLUTTER_STANDIN_EVENT_STREAM_HANDLER_H_
#define FLUTTER_STANDIN_EVENT_STREAM_HANDLER_H_

#include <memory>
#include <string>

#include "event_sink.h"

namespace flutter {

// All fields are const, so an error is set once through the constructor and not changed
// afterwards. error_details may be null; the event channel then passes a null details pointer to
// the codec, which writes a null value.
template <typename T>
struct StreamHandlerError {
    const std::string error_code;
    const std::string error_message;
    const std::unique_ptr<T> error_details;

    StreamHandlerError(const std::string& code, const std::string& message,
                       std::unique_ptr<T>&& details)
        : error_code(code), error_message(message), error_details(std::move(details)) {}
};

// Serves one event channel: listen starts a stream into `events`, cancel ends it. A returned
// error is the UI's answer to its listen or cancel request.
template <typename T>
class StreamHandler {
  public:
    StreamHandler() = default;
    virtual ~StreamHandler() = default;
    StreamHandler(const StreamHandler&) = delete;
    StreamHandler& operator=(const StreamHandler&) = delete;

    std::unique_ptr<StreamHandlerError<T>> OnListen(const T* arguments,
                                                    std::unique_ptr<EventSink<T>>&& events) {
        return OnListenInternal(arguments, std::move(events));
    }
    std::unique_ptr<StreamHandlerError<T>> OnCancel(const T* arguments) {
        return OnCancelInternal(arguments);
    }

  protected:
    virtual std::unique_ptr<StreamHandlerError<T>> OnListenInternal(
        const T* arguments, std::unique_ptr<EventSink<T>>&& events) = 0;
    virtual std::unique_ptr<StreamHandlerError<T>> OnCancelInternal(const T* arguments) = 0;
};

}  // namespace flutter

#endif

#ifndef FLUTTER_STANDIN_FLUTTER_TEST_DRIVER_H_
#define FLUTTER_STANDIN_FLUTTER_TEST_DRIVER_H_

// Test access to the stand-in engine (not part of the real embedding): play the UI's side of
// the channels. Works on the process's current engine, the most recently created one that is
// still alive. Out of process, the same is reachable through the command file of the driver
// (see standins/flutter/README.md).

#include <stdbool.h>
#include <stddef.h>
#include <stdint.h>

#include <flutter_export.h>
#include <flutter_messenger.h>

#if defined(__cplusplus)
extern "C" {
#endif

// Delivers `message` on `channel` as if the UI had sent it. `reply` gets the answer (empty when
// no handler answered) on the thread that answers; it may run before this call returns. False
// when there is no engine.
FLUTTER_EXPORT bool TarvoFlutterDriverDeliver(const char* channel, const uint8_t* message,
                                              size_t message_size, FlutterDesktopBinaryReply reply,
                                              void* user_data);

// Sees every message the host sends toward the UI (method invocations, event-sink events).
typedef void (*TarvoFlutterDriverOutbound)(const char* channel, const uint8_t* message,
                                           size_t message_size, void* user_data);

// Null removes the observer.
FLUTTER_EXPORT bool TarvoFlutterDriverSetOutboundObserver(TarvoFlutterDriverOutbound observer,
                                                          void* user_data);

// Records a line in the driver log and on the view's status panel (used by the stand-in
// plug-ins to show they were registered).
FLUTTER_EXPORT void TarvoFlutterDriverNote(const char* text);

#if defined(__cplusplus)
}
#endif

#endif

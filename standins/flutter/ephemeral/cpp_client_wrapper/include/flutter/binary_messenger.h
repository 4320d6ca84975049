#ifndef FLUTTER_STANDIN_BINARY_MESSENGER_H_
#define FLUTTER_STANDIN_BINARY_MESSENGER_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

namespace flutter {

// An empty reply (size 0) means nobody handled the message.
typedef std::function<void(const uint8_t* reply, size_t reply_size)> BinaryReply;

// `reply` must be called exactly once, from any thread.
typedef std::function<void(const uint8_t* message, size_t message_size, BinaryReply reply)>
    BinaryMessageHandler;

class BinaryMessenger {
  public:
    virtual ~BinaryMessenger() = default;

    // Sends toward the UI; `reply`, when given, receives the answer.
    virtual void Send(const std::string& channel, const uint8_t* message, size_t message_size,
                      BinaryReply reply = nullptr) const = 0;

    // Replaces the handler of messages from the UI on `channel`; null removes it.
    virtual void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) = 0;
};

}  // namespace flutter

#endif

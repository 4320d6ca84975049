#pragma once

#include <flutter/binary_messenger.h>
#include <flutter_messenger.h>

#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace flutter {

// The C++ messenger over the engine's C messenger.
class BinaryMessengerImpl : public BinaryMessenger {
  public:
    explicit BinaryMessengerImpl(FlutterDesktopMessengerRef core_messenger);
    ~BinaryMessengerImpl() override;
    BinaryMessengerImpl(const BinaryMessengerImpl&) = delete;
    BinaryMessengerImpl& operator=(const BinaryMessengerImpl&) = delete;

    void Send(const std::string& channel, const uint8_t* message, size_t message_size,
              BinaryReply reply) const override;
    void SetMessageHandler(const std::string& channel, BinaryMessageHandler handler) override;

  private:
    FlutterDesktopMessengerRef messenger_;
    std::mutex mutex_;
    // Stable addresses: the engine holds a pointer to each as its callback's user data.
    std::map<std::string, std::unique_ptr<BinaryMessageHandler>> handlers_;
};

}  // namespace flutter

/*
 * Holds one method call: its name and an owned argument value. Copying is deleted, so handlers get
 * it by const reference, and the pointer from arguments() is borrowed and valid only while the
 * call lives. Arguments may be null when a caller builds a call with none; the encoder then writes
 * a null value.
 */
#ifndef FLUTTER_STANDIN_METHOD_CALL_H_
#define FLUTTER_STANDIN_METHOD_CALL_H_

#include <memory>
#include <string>

#include "encodable_value.h"

namespace flutter {

template <typename T = EncodableValue>
class MethodCall {
  public:
    MethodCall(const std::string& method_name, std::unique_ptr<T> arguments)
        : method_name_(method_name), arguments_(std::move(arguments)) {}
    virtual ~MethodCall() = default;
    MethodCall(const MethodCall&) = delete;
    MethodCall& operator=(const MethodCall&) = delete;

    const std::string& method_name() const { return method_name_; }
    // Decoded calls always have arguments (possibly a null value).
    const T* arguments() const { return arguments_.get(); }

  private:
    std::string method_name_;
    std::unique_ptr<T> arguments_;
};

}  // namespace flutter

#endif

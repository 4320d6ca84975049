/*
 * Implements the standard binary format and the message and method codecs built on it.
 * StandardCodecSerializer writes each value as a kind byte followed by its payload, and reads
 * values back recursively with a depth limit and size checks against the bytes left, marking the
 * stream failed on anything malformed. The message codec reads or writes one value and rejects
 * trailing bytes; the method codec frames calls as name plus arguments and replies as a flag byte
 * plus either a value or the error fields. Both codecs are cached per serializer behind a mutex
 * and live for the process.
 */
#include <flutter/standard_codec_serializer.h>
#include <flutter/standard_message_codec.h>
#include <flutter/standard_method_codec.h>

#include <map>
#include <memory>
#include <mutex>

namespace flutter {
namespace {

// Kind bytes written before each value; the numbers are the wire format shared with the other
// side, so they cannot be renumbered. A byte outside this list reaches the default case of the
// reader and fails the read.
enum class Kind : uint8_t {
    kNull = 0,
    kTrue = 1,
    kFalse = 2,
    kInt32 = 3,
    kInt64 = 4,
    kLargeInt = 5,
    kFloat64 = 6,
    kString = 7,
    kUint8List = 8,
    kInt32List = 9,
    kInt64List = 10,
    kFloat64List = 11,
    kList = 12,
    kMap = 13,
    kFloat32List = 14,
};

// Deeper nesting is refused rather than risking the stack on hostile input.
constexpr int kMaxDepth = 256;

// Padded even when the list is empty, as Dart writes it and as Dart's reader (the UI) expects.
// The published C++ wrapper does not pad an empty list; we keep Dart's form.
template <typename T>
void writeTypedList(const std::vector<T>& list, ByteStreamWriter* stream) {
    // The alignment step comes before the element bytes, and readTypedList calls ReadAlignment
    // with the same size at the same point, so writer and reader agree on where padding sits.
    stream->WriteAlignment(sizeof(T));
    if (!list.empty()) {
        stream->WriteBytes(reinterpret_cast<const uint8_t*>(list.data()), list.size() * sizeof(T));
    }
}

// Reads `count` elements after the alignment padding; when they cannot fit in what is left, it
// returns a null value with the stream failed.
template <typename T>
EncodableValue readTypedList(size_t count, ByteStreamReader* stream) {
    stream->ReadAlignment(sizeof(T));
    // Checked after alignment so padding is not counted, and Remaining() is divided by the element
    // size rather than count multiplied, so a huge count cannot overflow. E.g. count 5 of int64
    // with 32 bytes left: 5 > 32 / 8 = 4, so the read fails before any allocation.
    if (stream->failed() || count > stream->Remaining() / sizeof(T)) {
        stream->Fail();
        return EncodableValue();
    }
    std::vector<T> list(count);
    // An empty vector's data() may be null, so a zero count skips ReadBytes.
    if (count > 0) {
        stream->ReadBytes(reinterpret_cast<uint8_t*>(list.data()), count * sizeof(T));
    }
    return EncodableValue(std::move(list));
}

}  // namespace

StandardCodecSerializer::StandardCodecSerializer() = default;
StandardCodecSerializer::~StandardCodecSerializer() = default;

const StandardCodecSerializer& StandardCodecSerializer::GetInstance() {
    // A function-local static, initialized once even when first calls race, per the language.
    static StandardCodecSerializer instance;
    return instance;
}

// Sizes are little-endian. E.g. bytes 254, 0x10, 0x01 give 0x0110 = 272, and a first byte of 255
// reads four bytes instead. The arrays start zeroed, and every caller in this file checks failed()
// before trusting the size.
size_t StandardCodecSerializer::ReadSize(ByteStreamReader* stream) const {
    uint8_t byte = stream->ReadByte();
    if (byte < 254) {
        return byte;
    }
    if (byte == 254) {
        uint8_t bytes[2] = {};
        stream->ReadBytes(bytes, 2);
        return static_cast<size_t>(bytes[0]) | (static_cast<size_t>(bytes[1]) << 8);
    }
    uint8_t bytes[4] = {};
    stream->ReadBytes(bytes, 4);
    return static_cast<size_t>(bytes[0]) | (static_cast<size_t>(bytes[1]) << 8) |
           (static_cast<size_t>(bytes[2]) << 16) | (static_cast<size_t>(bytes[3]) << 24);
}

// Picks the shortest form ReadSize accepts: 253 fits in one byte, 254 needs the three-byte form
// because 254 itself is a marker, and 70000 needs 255 plus four bytes.
void StandardCodecSerializer::WriteSize(size_t size, ByteStreamWriter* stream) const {
    if (size < 254) {
        stream->WriteByte(static_cast<uint8_t>(size));
    } else if (size <= 0xffff) {
        stream->WriteByte(254);
        uint8_t bytes[2] = {static_cast<uint8_t>(size), static_cast<uint8_t>(size >> 8)};
        stream->WriteBytes(bytes, 2);
    } else {
        stream->WriteByte(255);
        uint32_t value = static_cast<uint32_t>(size);
        uint8_t bytes[4] = {static_cast<uint8_t>(value), static_cast<uint8_t>(value >> 8),
                            static_cast<uint8_t>(value >> 16), static_cast<uint8_t>(value >> 24)};
        stream->WriteBytes(bytes, 4);
    }
}

EncodableValue StandardCodecSerializer::ReadValue(ByteStreamReader* stream) const {
    // Nested reads start at depth 0; each list or map level adds one.
    return ReadValueAtDepth(stream, 0);
}

EncodableValue StandardCodecSerializer::ReadValueAtDepth(ByteStreamReader* stream,
                                                         int depth) const {
    uint8_t type = stream->ReadByte();
    // If the kind byte could not be read, the null value returned goes with a failed stream, and
    // every codec below rejects on failed().
    if (stream->failed()) {
        return EncodableValue();
    }
    return ReadValueOfTypeAtDepth(type, stream, depth);
}

EncodableValue StandardCodecSerializer::ReadValueOfTypeAtDepth(uint8_t type,
                                                               ByteStreamReader* stream,
                                                               int depth) const {
    // The cast accepts any byte; values not listed in Kind land in default.
    switch (static_cast<Kind>(type)) {
        case Kind::kNull:
            return EncodableValue();
        case Kind::kTrue:
            return EncodableValue(true);
        case Kind::kFalse:
            return EncodableValue(false);
        // Integers are read with no alignment step, unlike doubles.
        case Kind::kInt32:
            return EncodableValue(stream->ReadInt32());
        case Kind::kInt64:
            return EncodableValue(stream->ReadInt64());
        case Kind::kFloat64:
            // Mirrors WriteValue, which writes WriteAlignment(8) between the kind byte and the
            // double.
            stream->ReadAlignment(8);
            return EncodableValue(stream->ReadDouble());
        // A large integer as decimal text: an older writer's kind, read as the string it is.
        case Kind::kLargeInt:
        case Kind::kString: {
            size_t size = ReadSize(stream);
            // Rejecting a length larger than the bytes left happens before the string is
            // allocated, so a bogus size costs nothing.
            if (stream->failed() || size > stream->Remaining()) {
                stream->Fail();
                return EncodableValue();
            }
            std::string text(size, '\0');
            if (size > 0) {
                stream->ReadBytes(reinterpret_cast<uint8_t*>(text.data()), size);
            }
            return EncodableValue(std::move(text));
        }
        case Kind::kUint8List:
            return readTypedList<uint8_t>(ReadSize(stream), stream);
        case Kind::kInt32List:
            return readTypedList<int32_t>(ReadSize(stream), stream);
        case Kind::kInt64List:
            return readTypedList<int64_t>(ReadSize(stream), stream);
        case Kind::kFloat64List:
            return readTypedList<double>(ReadSize(stream), stream);
        case Kind::kFloat32List:
            return readTypedList<float>(ReadSize(stream), stream);
        case Kind::kList: {
            size_t count = ReadSize(stream);
            // Each element takes at least one byte: a count beyond that is garbage, not a reason to
            // reserve gigabytes.
            if (stream->failed() || depth >= kMaxDepth || count > stream->Remaining()) {
                stream->Fail();
                return EncodableValue();
            }
            EncodableList list;
            // The reserve is bounded by the remaining-bytes check above, so at most one slot per
            // byte left is allocated.
            list.reserve(count);
            // The loop stops at the first failure and the partial list is thrown away below, so a
            // caller never sees half a list.
            for (size_t i = 0; i < count && !stream->failed(); ++i) {
                list.push_back(ReadValueAtDepth(stream, depth + 1));
            }
            return stream->failed() ? EncodableValue() : EncodableValue(std::move(list));
        }
        case Kind::kMap: {
            size_t count = ReadSize(stream);
            // A map entry needs at least a key byte and a value byte, hence Remaining() / 2; e.g.
            // count 10 with 19 bytes left fails. Nesting deeper than kMaxDepth fails as for lists.
            if (stream->failed() || depth >= kMaxDepth || count > stream->Remaining() / 2) {
                stream->Fail();
                return EncodableValue();
            }
            EncodableMap map;
            for (size_t i = 0; i < count && !stream->failed(); ++i) {
                EncodableValue key = ReadValueAtDepth(stream, depth + 1);
                EncodableValue value = ReadValueAtDepth(stream, depth + 1);
                // Duplicate keys are accepted on the wire; insert_or_assign keeps the last value
                // read for a key.
                map.insert_or_assign(std::move(key), std::move(value));
            }
            return stream->failed() ? EncodableValue() : EncodableValue(std::move(map));
        }
        // Fail() marks the whole read malformed, so one unknown kind nested deep rejects the
        // entire message.
        default:
            // Custom kinds are not registered here.
            stream->Fail();
            return EncodableValue();
    }
}

void StandardCodecSerializer::WriteValue(const EncodableValue& value,
                                         ByteStreamWriter* stream) const {
    // Writes the kind byte; each branch emits it first, then the payload in the order
    // ReadValueOfTypeAtDepth reads it back.
    auto kind = [stream](Kind k) { stream->WriteByte(static_cast<uint8_t>(k)); };
    if (std::holds_alternative<std::monostate>(value)) {
        kind(Kind::kNull);
    } else if (const auto* b = std::get_if<bool>(&value)) {
        kind(*b ? Kind::kTrue : Kind::kFalse);
    } else if (const auto* i32 = std::get_if<int32_t>(&value)) {
        kind(Kind::kInt32);
        stream->WriteInt32(*i32);
    } else if (const auto* i64 = std::get_if<int64_t>(&value)) {
        kind(Kind::kInt64);
        stream->WriteInt64(*i64);
    } else if (const auto* d = std::get_if<double>(&value)) {
        kind(Kind::kFloat64);
        stream->WriteAlignment(8);
        stream->WriteDouble(*d);
    } else if (const auto* s = std::get_if<std::string>(&value)) {
        // Strings always go out as kString with a byte count; kLargeInt is only read, never
        // written.
        kind(Kind::kString);
        WriteSize(s->size(), stream);
        stream->WriteBytes(reinterpret_cast<const uint8_t*>(s->data()), s->size());
    } else if (const auto* u8 = std::get_if<std::vector<uint8_t>>(&value)) {
        kind(Kind::kUint8List);
        // For typed lists the size is the element count, not the byte count; writeTypedList then
        // adds padding and the elements.
        WriteSize(u8->size(), stream);
        writeTypedList(*u8, stream);
    } else if (const auto* l32 = std::get_if<std::vector<int32_t>>(&value)) {
        kind(Kind::kInt32List);
        WriteSize(l32->size(), stream);
        writeTypedList(*l32, stream);
    } else if (const auto* l64 = std::get_if<std::vector<int64_t>>(&value)) {
        kind(Kind::kInt64List);
        WriteSize(l64->size(), stream);
        writeTypedList(*l64, stream);
    } else if (const auto* f64 = std::get_if<std::vector<double>>(&value)) {
        kind(Kind::kFloat64List);
        WriteSize(f64->size(), stream);
        writeTypedList(*f64, stream);
    } else if (const auto* f32 = std::get_if<std::vector<float>>(&value)) {
        kind(Kind::kFloat32List);
        WriteSize(f32->size(), stream);
        writeTypedList(*f32, stream);
    } else if (const auto* list = std::get_if<EncodableList>(&value)) {
        kind(Kind::kList);
        WriteSize(list->size(), stream);
        for (const EncodableValue& item : *list) {
            WriteValue(item, stream);
        }
    } else if (const auto* map = std::get_if<EncodableMap>(&value)) {
        kind(Kind::kMap);
        // Entries go out in the map's iteration order, key then value, matching the reader's
        // pairwise loop.
        WriteSize(map->size(), stream);
        for (const auto& [key, item] : *map) {
            WriteValue(key, stream);
            WriteValue(item, stream);
        }
    }
}

// --- message codec ---

StandardMessageCodec::StandardMessageCodec(const StandardCodecSerializer* serializer)
    : serializer_(serializer) {}
StandardMessageCodec::~StandardMessageCodec() = default;

const StandardMessageCodec& StandardMessageCodec::GetInstance(
    const StandardCodecSerializer* serializer) {
    // Null selects the shared default serializer, so GetInstance() and
    // GetInstance(&StandardCodecSerializer::GetInstance()) return the same codec.
    if (!serializer) {
        serializer = &StandardCodecSerializer::GetInstance();
    }
    // One codec per serializer, alive for the process (codecs are handed out by reference).
    static std::mutex mutex;
    static std::map<const StandardCodecSerializer*, std::unique_ptr<StandardMessageCodec>> codecs;
    std::lock_guard<std::mutex> lock(mutex);
    // operator[] inserts an empty slot on first lookup and the check below fills it, so each
    // serializer gets one codec; entries are never erased here, so the returned reference stays
    // valid.
    auto& codec = codecs[serializer];
    if (!codec) {
        // Plain new rather than make_unique, because the constructor is protected.
        codec.reset(new StandardMessageCodec(serializer));
    }
    return *codec;
}

std::unique_ptr<EncodableValue> StandardMessageCodec::DecodeMessageInternal(
    const uint8_t* binary_message, size_t message_size) const {
    // A null pointer is accepted only together with size 0, as an empty message.
    if (!binary_message && message_size > 0) {
        return nullptr;
    }
    ByteBufferStreamReader stream(binary_message, message_size);
    EncodableValue value = serializer_->ReadValue(&stream);
    // Bytes left over after the one value make the message malformed, so two concatenated values
    // are rejected.
    if (stream.failed() || stream.Remaining() != 0) {
        return nullptr;
    }
    return std::make_unique<EncodableValue>(std::move(value));
}

std::unique_ptr<std::vector<uint8_t>> StandardMessageCodec::EncodeMessageInternal(
    const EncodableValue& message) const {
    auto encoded = std::make_unique<std::vector<uint8_t>>();
    ByteBufferStreamWriter stream(encoded.get());
    serializer_->WriteValue(message, &stream);
    return encoded;
}

// --- method codec ---

StandardMethodCodec::StandardMethodCodec(const StandardCodecSerializer* serializer)
    : serializer_(serializer) {}
StandardMethodCodec::~StandardMethodCodec() = default;

const StandardMethodCodec& StandardMethodCodec::GetInstance(
    const StandardCodecSerializer* serializer) {
    if (!serializer) {
        serializer = &StandardCodecSerializer::GetInstance();
    }
    static std::mutex mutex;
    static std::map<const StandardCodecSerializer*, std::unique_ptr<StandardMethodCodec>> codecs;
    std::lock_guard<std::mutex> lock(mutex);
    auto& codec = codecs[serializer];
    if (!codec) {
        codec.reset(new StandardMethodCodec(serializer));
    }
    return *codec;
}

std::unique_ptr<MethodCall<EncodableValue>> StandardMethodCodec::DecodeMethodCallInternal(
    const uint8_t* message, size_t message_size) const {
    // As for messages, a null pointer is accepted only with size 0.
    if (!message && message_size > 0) {
        return nullptr;
    }
    ByteBufferStreamReader stream(message, message_size);
    EncodableValue name = serializer_->ReadValue(&stream);
    // The first value must be a string; any other kind, such as null or an integer, makes the call
    // undecodable, which both channels answer with an empty reply.
    const auto* method_name = std::get_if<std::string>(&name);
    if (stream.failed() || !method_name) {
        return nullptr;
    }
    // Decoded calls always get an arguments object, holding a null value when the sender wrote
    // null.
    auto arguments = std::make_unique<EncodableValue>(serializer_->ReadValue(&stream));
    if (stream.failed() || stream.Remaining() != 0) {
        return nullptr;
    }
    return std::make_unique<MethodCall<EncodableValue>>(*method_name, std::move(arguments));
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeMethodCallInternal(
    const MethodCall<EncodableValue>& method_call) const {
    auto encoded = std::make_unique<std::vector<uint8_t>>();
    ByteBufferStreamWriter stream(encoded.get());
    serializer_->WriteValue(EncodableValue(method_call.method_name()), &stream);
    // Null arguments are written as a null value, so the decoder always finds two values.
    if (method_call.arguments()) {
        serializer_->WriteValue(*method_call.arguments(), &stream);
    } else {
        serializer_->WriteValue(EncodableValue(), &stream);
    }
    return encoded;
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeSuccessEnvelopeInternal(
    const EncodableValue* result) const {
    auto encoded = std::make_unique<std::vector<uint8_t>>();
    ByteBufferStreamWriter stream(encoded.get());
    // Flag 0 marks success; a missing result is written as null, which the decoder below cannot
    // tell apart from an explicit null.
    stream.WriteByte(0);
    serializer_->WriteValue(result ? *result : EncodableValue(), &stream);
    return encoded;
}

std::unique_ptr<std::vector<uint8_t>> StandardMethodCodec::EncodeErrorEnvelopeInternal(
    const std::string& error_code, const std::string& error_message,
    const EncodableValue* error_details) const {
    auto encoded = std::make_unique<std::vector<uint8_t>>();
    ByteBufferStreamWriter stream(encoded.get());
    // Flag 1 marks an error, followed by three values: code, message and details.
    stream.WriteByte(1);
    serializer_->WriteValue(EncodableValue(error_code), &stream);
    // An empty message goes out as null.
    serializer_->WriteValue(
        error_message.empty() ? EncodableValue() : EncodableValue(error_message), &stream);
    serializer_->WriteValue(error_details ? *error_details : EncodableValue(), &stream);
    return encoded;
}

bool StandardMethodCodec::DecodeAndProcessResponseEnvelopeInternal(
    const uint8_t* response, size_t response_size, MethodResult<EncodableValue>* result) const {
    // Size is checked before the pointer, so (nullptr, 0) counts as not-implemented rather than
    // malformed.
    if (response_size == 0) {
        result->NotImplemented();
        return true;
    }
    if (!response) {
        return false;
    }
    ByteBufferStreamReader stream(response, response_size);
    // The flag byte selects the envelope: 0 success, 1 error, anything else rejected.
    uint8_t flag = stream.ReadByte();
    if (flag == 0) {
        EncodableValue value = serializer_->ReadValue(&stream);
        if (stream.failed() || stream.Remaining() != 0) {
            return false;
        }
        // A null payload calls Success() without a value, matching how
        // EncodeSuccessEnvelopeInternal writes a missing result.
        if (value.IsNull()) {
            result->Success();
        } else {
            result->Success(value);
        }
        return true;
    }
    if (flag != 1) {
        return false;
    }
    EncodableValue code = serializer_->ReadValue(&stream);
    EncodableValue message = serializer_->ReadValue(&stream);
    EncodableValue details = serializer_->ReadValue(&stream);
    // Newer UIs add a fourth element, the stack trace (text or null); it is read and not passed on.
    EncodableValue stack_trace;
    // The fourth element is optional: it is read only if bytes remain after details, so
    // three-element envelopes still decode.
    if (!stream.failed() && stream.Remaining() > 0) {
        stack_trace = serializer_->ReadValue(&stream);
    }
    const auto* code_text = std::get_if<std::string>(&code);
    const auto* message_text = std::get_if<std::string>(&message);
    // Rejects when the code is not a string, or the message or stack trace is neither a string nor
    // null; on every false return the result has not been called.
    if (stream.failed() || stream.Remaining() != 0 || !code_text ||
        (!message_text && !message.IsNull()) ||
        (!stack_trace.IsNull() && !std::holds_alternative<std::string>(stack_trace))) {
        return false;
    }
    // A null message becomes an empty string, the reverse of the encoder's empty-to-null rule.
    std::string message_copy = message_text ? *message_text : std::string();
    // Null details pick the two-argument Error overload, so the result gets no details rather than
    // a null value.
    if (details.IsNull()) {
        result->Error(*code_text, message_copy);
    } else {
        result->Error(*code_text, message_copy, details);
    }
    return true;
}

}  // namespace flutter

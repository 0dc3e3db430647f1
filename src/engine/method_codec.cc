#include "engine/method_codec.h"

#include <utility>

#include "engine/byte_stream.h"

namespace zen::engine {
namespace {

constexpr uint8_t kSuccessEnvelope = 0;
constexpr uint8_t kErrorEnvelope = 1;

DecodeError trailing(const ByteReader& reader, const char* what) {
  return DecodeError{std::string("trailing bytes after the ") + what,
                     reader.position()};
}

}  // namespace

std::vector<uint8_t> StandardMethodCodec::encodeMethodCall(
    const MethodCall& call) {
  ByteWriter writer;
  StandardMessageCodec::writeValue(writer, EncodableValue(call.method));
  StandardMessageCodec::writeValue(writer, call.arguments);
  return std::move(writer).take();
}

DecodeResult<MethodCall> StandardMethodCodec::decodeMethodCall(
    std::span<const uint8_t> bytes) {
  ByteReader reader(bytes);
  DecodeError error;
  EncodableValue name;
  if (!StandardMessageCodec::readValue(reader, name, error)) return error;
  std::string* method = std::get_if<std::string>(&name);
  if (!method) return DecodeError{"method name is not a string", 0};
  MethodCall call{std::move(*method), {}};
  if (!StandardMessageCodec::readValue(reader, call.arguments, error)) {
    return error;
  }
  if (!reader.atEnd()) return trailing(reader, "method call");
  return call;
}

std::vector<uint8_t> StandardMethodCodec::encodeSuccessEnvelope(
    const EncodableValue& result) {
  ByteWriter writer{kSuccessEnvelope};
  StandardMessageCodec::writeValue(writer, result);
  return std::move(writer).take();
}

std::vector<uint8_t> StandardMethodCodec::encodeErrorEnvelope(
    const MethodError& error) {
  ByteWriter writer{kErrorEnvelope};
  StandardMessageCodec::writeValue(writer, EncodableValue(error.code));
  StandardMessageCodec::writeValue(writer, error.message
                                               ? EncodableValue(*error.message)
                                               : EncodableValue());
  StandardMessageCodec::writeValue(writer, error.details);
  return std::move(writer).take();
}

std::vector<uint8_t> StandardMethodCodec::encodeReply(
    const MethodReply& reply) {
  if (const auto* value = std::get_if<EncodableValue>(&reply)) {
    return encodeSuccessEnvelope(*value);
  }
  if (const auto* error = std::get_if<MethodError>(&reply)) {
    return encodeErrorEnvelope(*error);
  }
  return encodeNotImplemented();
}

DecodeResult<MethodReply> StandardMethodCodec::decodeEnvelope(
    std::span<const uint8_t> bytes) {
  if (bytes.empty()) return MethodReply{NotImplemented{}};
  ByteReader reader(bytes);
  uint8_t kind = 0;
  reader.readByte(kind);
  DecodeError error;
  if (kind == kSuccessEnvelope) {
    EncodableValue value;
    if (!StandardMessageCodec::readValue(reader, value, error)) return error;
    if (!reader.atEnd()) return trailing(reader, "success envelope");
    return MethodReply{std::move(value)};
  }
  if (kind != kErrorEnvelope) {
    return DecodeError{"unknown envelope kind " + std::to_string(kind), 0};
  }
  EncodableValue code;
  EncodableValue message;
  MethodError result;
  if (!StandardMessageCodec::readValue(reader, code, error) ||
      !StandardMessageCodec::readValue(reader, message, error) ||
      !StandardMessageCodec::readValue(reader, result.details, error)) {
    return error;
  }
  std::string* codeText = std::get_if<std::string>(&code);
  std::string* messageText = std::get_if<std::string>(&message);
  if (!codeText) return DecodeError{"error code is not a string", 1};
  if (!messageText && !message.isNull()) {
    return DecodeError{"error message is neither a string nor null", 1};
  }
  result.code = std::move(*codeText);
  if (messageText) result.message = std::move(*messageText);
  // The interface may append a stack trace (a string or null); it carries
  // nothing the host uses.
  if (!reader.atEnd()) {
    EncodableValue trace;
    if (!StandardMessageCodec::readValue(reader, trace, error)) return error;
    if (!trace.isNull() && !trace.getIf<std::string>()) {
      return DecodeError{"error stack trace is neither a string nor null",
                         reader.position()};
    }
    if (!reader.atEnd()) return trailing(reader, "error envelope");
  }
  return MethodReply{std::move(result)};
}

}  // namespace zen::engine

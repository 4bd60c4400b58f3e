// One-line text rendering of protocol messages for log lines.
//
// `LogText` renders a message in the Protocol Buffers text format on one line
// (fields at their zero value left out, nested messages between "{" and "}",
// the runtime's own spacing). The value of the access token `Token` of an
// upload batch (`TransferRequest`, `TransferStringRequest`) is always written
// as asterisks, so the token never reaches a log; the message itself is
// never touched.
//
// `EnumName` gives an enumeration value's name, or its decimal number when
// the number has no name (the generated *_Name functions give "" then).
//
// All functions are pure and may be called from any thread at once.
#pragma once

#include <google/protobuf/generated_enum_reflection.h>
#include <google/protobuf/message.h>

#include <string>
#include <type_traits>

namespace message::tessal3 {

std::string LogText(const google::protobuf::Message& msg);

std::string EnumName(const google::protobuf::EnumDescriptor* type, int number);

template <class E, class = std::enable_if_t<std::is_enum_v<E>>>
std::string EnumName(E value) {
  return EnumName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace message::tessal3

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
#include <string_view>
#include <type_traits>
#include <vector>

#include "tessal3/tessal3.pb.h"

namespace message::tessal3 {

std::string LogText(const google::protobuf::Message& msg);

// The same text as LogText of a `TransferRequest` with these fields, written
// straight from the caller's list, so no request is built only to be logged.
std::string TransferRequestLogText(
    std::string_view sessionId, std::string_view ip,
    const std::vector<::tessal3::TransferRequest::MetricValue>& values, std::string_view token);

// The same texts appended to `out`: a log line that carries a batch is
// built in one buffer.
void AppendLogText(const google::protobuf::Message& msg, std::string* out);
void AppendTransferRequestLogText(
    std::string_view sessionId, std::string_view ip,
    const std::vector<::tessal3::TransferRequest::MetricValue>& values, std::string_view token,
    std::string* out);
void AppendTransferRequestLogText(
    std::string_view sessionId, std::string_view ip,
    const google::protobuf::RepeatedPtrField<::tessal3::TransferRequest::MetricValue>& values,
    std::string_view token, std::string* out);

std::string EnumName(const google::protobuf::EnumDescriptor* type, int number);

template <class E, class = std::enable_if_t<std::is_enum_v<E>>>
std::string EnumName(E value) {
  return EnumName(google::protobuf::GetEnumDescriptor<E>(), static_cast<int>(value));
}

}  // namespace message::tessal3

#include "message/tessal3/text.h"

#include <google/protobuf/descriptor.h>
#include <google/protobuf/text_format.h>

#include "message/tessal3/batch_text.h"
#include "tessal3/tessal3.pb.h"

namespace message::tessal3 {

namespace {

// Writes a text field as asterisks, one per byte of the value.
class MaskedPrinter : public google::protobuf::TextFormat::FastFieldValuePrinter {
 public:
  void PrintString(const std::string& val,
                   google::protobuf::TextFormat::BaseTextGenerator* gen) const override {
    gen->PrintLiteral("\"");
    gen->PrintString(std::string(val.size(), '*'));
    gen->PrintLiteral("\"");
  }
};

google::protobuf::TextFormat::Printer* MakeLogPrinter() {
  auto* p = new google::protobuf::TextFormat::Printer;
  p->SetSingleLineMode(true);
  p->SetUseUtf8StringEscaping(true);
  for (const auto* d :
       {::tessal3::TransferRequest::descriptor(), ::tessal3::TransferStringRequest::descriptor()}) {
    p->RegisterFieldValuePrinter(d->FindFieldByName("Token"), new MaskedPrinter);
  }
  return p;
}

// Configured once, then only read: printing is safe from many threads.
const google::protobuf::TextFormat::Printer& LogPrinter() {
  static const google::protobuf::TextFormat::Printer& printer = *MakeLogPrinter();
  return printer;
}

std::string printedText(const google::protobuf::Message& msg) {
  std::string out;
  LogPrinter().PrintToString(msg, &out);
  // Single-line mode leaves a blank after the last field.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The runtime's text of a batch with these fields, from a request built for
// it: for values that the renderer of batches leaves to the runtime.
template <class Values>
std::string printedRequest(std::string_view sessionId, std::string_view ip, const Values& values,
                           std::string_view token) {
  ::tessal3::TransferRequest req;
  req.set_sessionid(std::string(sessionId));
  req.set_ip(std::string(ip));
  for (const auto& v : values) *req.add_metricvalues() = v;
  req.set_token(std::string(token));
  return printedText(req);
}

template <class Values>
void appendTransferRequestText(std::string_view sessionId, std::string_view ip,
                               const Values& values, std::string_view token, std::string* out) {
  if (AppendBatchLogText(sessionId, ip, values, token, out)) return;
  out->append(printedRequest(sessionId, ip, values, token));
}

}  // namespace

std::string LogText(const google::protobuf::Message& msg) {
  // Upload batches are logged on every first attempt and hold up to a
  // thousand values: they have a renderer of their own.
  if (const auto* req = dynamic_cast<const ::tessal3::TransferRequest*>(&msg)) {
    if (auto text = BatchLogText(*req)) return *std::move(text);
  } else if (const auto* sreq = dynamic_cast<const ::tessal3::TransferStringRequest*>(&msg)) {
    if (auto text = BatchLogText(*sreq)) return *std::move(text);
  }
  return printedText(msg);
}

std::string TransferRequestLogText(
    std::string_view sessionId, std::string_view ip,
    const std::vector<::tessal3::TransferRequest::MetricValue>& values, std::string_view token) {
  if (auto text = BatchLogText(sessionId, ip, values, token)) return *std::move(text);
  return printedRequest(sessionId, ip, values, token);
}

void AppendLogText(const google::protobuf::Message& msg, std::string* out) {
  if (const auto* req = dynamic_cast<const ::tessal3::TransferRequest*>(&msg)) {
    if (AppendBatchLogText(*req, out)) return;
  }
  out->append(LogText(msg));
}

void AppendTransferRequestLogText(
    std::string_view sessionId, std::string_view ip,
    const std::vector<::tessal3::TransferRequest::MetricValue>& values, std::string_view token,
    std::string* out) {
  appendTransferRequestText(sessionId, ip, values, token, out);
}

void AppendTransferRequestLogText(
    std::string_view sessionId, std::string_view ip,
    const google::protobuf::RepeatedPtrField<::tessal3::TransferRequest::MetricValue>& values,
    std::string_view token, std::string* out) {
  appendTransferRequestText(sessionId, ip, values, token, out);
}

std::string EnumName(const google::protobuf::EnumDescriptor* type, int number) {
  const google::protobuf::EnumValueDescriptor* v = type->FindValueByNumber(number);
  return v ? v->name() : std::to_string(number);
}

}  // namespace message::tessal3

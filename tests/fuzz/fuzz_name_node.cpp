// The instance-record decoder, against the generated parser of the same
// message (brisca.vorn.NameNodeContent).
//
// The two must agree. What the decoder accepts, the generated parser accepts
// with the same ip, port and reserved bytes (the decoder is never the laxer
// one). The other way round the decoder is stricter by design: it refuses a
// missing ip or port, an empty ip, a port of 0 or above 65535, a known field
// carried with another wire type, and keys or lengths that the generated
// parser cuts down to 32 bits. So for a record that the generated parser
// accepts, its canonical encoding (as the generated code writes the record
// back, unknown fields included) must decode to the same values unless it
// fails one of those checks; the checks are judged on the fields as
// protobuf's unknown-field reader sees them.
#include <google/protobuf/stubs/logging.h>
#include <google/protobuf/unknown_field_set.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "fuzz_check.h"
#include "quillon/utils/nameservice/name_node_content.h"
#include "vorn/vorn.55000.56000.pb.h"

namespace {

using google::protobuf::UnknownField;
using google::protobuf::UnknownFieldSet;

// The decoder's own checks on a record the generated parser read: true when
// the decoder is expected to accept it.
bool PassesStricterChecks(const std::string& bytes) {
  UnknownFieldSet fields;
  if (!fields.ParseFromString(bytes)) return false;
  std::optional<uint64_t> port;
  std::optional<size_t> ipLength;
  for (int i = 0; i < fields.field_count(); ++i) {
    const UnknownField& f = fields.field(i);
    if (f.number() < 1) return false;
    switch (f.number()) {
      case 1:
        if (f.type() != UnknownField::TYPE_LENGTH_DELIMITED) return false;
        ipLength = f.length_delimited().size();
        break;
      case 10:
        if (f.type() != UnknownField::TYPE_VARINT) return false;
        port = f.varint();
        break;
      case 20:
        if (f.type() != UnknownField::TYPE_LENGTH_DELIMITED) return false;
        break;
      default:
        break;
    }
  }
  return ipLength.has_value() && *ipLength > 0 && port.has_value() && *port >= 1 && *port <= 65535;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The generated parser logs every ip that is not UTF-8 (proto2 strings
  // take any bytes); the lines say nothing here.
  google::protobuf::SetLogHandler(nullptr);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  auto ours = quillon::nameservice::DecodeNameNodeContent(bytes);

  brisca::vorn::NameNodeContent gen;
  bool genOk = gen.ParsePartialFromString(bytes) && gen.IsInitialized();

  if (ours.ok()) {
    fuzz::FuzzCheck(genOk, "the decoder accepted a record that the generated parser refuses");
    fuzz::FuzzCheck(ours->GetIp() == gen.ip(), "the decoders read different ips");
    fuzz::FuzzCheck(ours->GetPort() == gen.port(), "the decoders read different ports");
    fuzz::FuzzCheck(
        ours->reserved.has_value() == gen.has_reserved() && ours->GetReserved() == gen.reserved(),
        "the decoders read different reserved bytes");
  } else if (genOk && bytes == gen.SerializePartialAsString()) {
    fuzz::FuzzCheck(!PassesStricterChecks(bytes),
                    "the decoder refused a record that the generated parser accepts");
  }
  if (genOk && PassesStricterChecks(bytes)) {
    std::string canonical = gen.SerializePartialAsString();
    auto again = quillon::nameservice::DecodeNameNodeContent(canonical);
    fuzz::FuzzCheck(again.ok(), "the decoder refused a canonical record");
    fuzz::FuzzCheck(again->GetIp() == gen.ip() && again->GetPort() == gen.port() &&
                        again->GetReserved() == gen.reserved(),
                    "the decoder read a canonical record differently");
  }
  return 0;
}

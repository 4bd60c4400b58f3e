// Decoding of instance records: the wire-format table, the address checks,
// and agreement with the generated message type.
#include "quillon/utils/nameservice/name_node_content.h"

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>

#include "quillon/utils/nameservice/ns_test_util.h"
#include "vorn/vorn.55000.56000.pb.h"

namespace quillon::nameservice {
namespace {

using nstest::Key;
using nstest::LenField;
using nstest::Record;
using nstest::Varint;

// Field 1 with wire type 2: the key byte 0x0a (1 << 3 | 2), the length byte 8, then the eight
// address bytes, ten bytes in all.
const std::string kIp = LenField(1, "10.0.0.1");
// Field 10 with wire type 0: the key byte 0x50 (10 << 3), then 8080 as the two-byte varint 0x90
// 0x3f (8080 & 0x7f = 0x10 with the continuation bit set, then 8080 >> 7 = 63).
const std::string kPort = Key(10, 0) + Varint(8080);

// One row of the decoding table; when err is set the decode must fail with exactly that text and
// the field members are not checked.
struct Case {
  std::string name;
  std::string data;
  // Expected result: an error text, or the decoded fields.
  std::optional<std::string> err;
  std::string ip;
  uint32_t port = 0;
  // nullopt means the reserved field was absent; a present but empty value is a different
  // expectation and is compared as such.
  std::optional<std::string> reserved;
  // Whether the generated type (parse and required fields) accepts the data.
  bool generatedAccepts = true;
};

// A row that must decode; the generated type is always expected to accept it as well.
Case ok(std::string name, std::string data, std::string ip, uint32_t port,
        std::optional<std::string> reserved = {}) {
  return {std::move(name), std::move(data), {}, std::move(ip), port, std::move(reserved), true};
}

// A row that must fail; generatedAccepts is passed as true only for rows where this decoder is
// stricter than the generated type.
Case bad(std::string name, std::string data, std::string err, bool generatedAccepts = false) {
  return {std::move(name), std::move(data), std::move(err), "", 0, {}, generatedAccepts};
}

// Built afresh on each call, so both table tests walk the same rows in the same order.
std::vector<Case> cases() {
  const std::string noIp = "proto: required field brisca.vorn.NameNodeContent.ip not set";
  const std::string noPort = "proto: required field brisca.vorn.NameNodeContent.port not set";
  const std::string truncated = "proto: NameNodeContent: unexpected end of data";
  const std::string overflow = "proto: NameNodeContent: variable-length integer overflow";
  const std::string badEnd = "proto: NameNodeContent: unmatched end of group";
  // Only a prefix: each row appends the field name and the wire types it got and wanted.
  const std::string wireType = "proto: bad wiretype for field brisca.vorn.NameNodeContent.";
  // The length is given explicitly so the leading NUL byte is kept; the value also holds bytes
  // that are not valid text.
  const std::string binary("\x00\xff\x80\x7f", 4);
  // Unknown fields 2 to 7 use wire types 0, 1, 2, 5, 3 and 4; group 6 holds a field 1 varint and a
  // nested group 7 that holds field 10 as bytes, so fields numbered like ip and port inside a
  // group must be skipped, not read or refused; 536870911 is 2^29 - 1, the largest field number, a
  // five-byte key.
  const std::string unknownOfEveryType =
      Key(2, 0) + Varint(1ull << 40) + kIp + Key(3, 1) + std::string(8, '\x01') +
      LenField(4, std::string("\x0a\x00", 2)) + Key(5, 5) + std::string(4, '\x02') + kPort +
      Key(6, 3) + Key(1, 0) + Varint(7) + Key(7, 3) + Key(10, 2) + Varint(0) + Key(7, 4) +
      Key(6, 4) + Key(536870911, 0) + Varint(1);
  // Rows that decode come first, then rows both readers refuse, then rows only this decoder
  // refuses; in the padded-key row 0x8a 0x80 0x80 0x80 0x00 still decodes to 10, field 1 with wire
  // type 2, and the following 0x08 is the length.
  return {
      ok("ip then port", kIp + kPort, "10.0.0.1", 8080),
      ok("port then ip", kPort + kIp, "10.0.0.1", 8080),
      ok("reserved with binary bytes", kIp + LenField(20, binary) + kPort, "10.0.0.1", 8080,
         binary),
      ok("empty reserved is present", kIp + kPort + LenField(20, ""), "10.0.0.1", 8080, ""),
      ok("repeated ip: last wins", LenField(1, "1.1.1.1") + kPort + LenField(1, "2.2.2.2"),
         "2.2.2.2", 8080),
      ok("repeated port: last wins", Key(10, 0) + Varint(80) + kIp + Key(10, 0) + Varint(443),
         "10.0.0.1", 443),
      ok("repeated reserved: last wins", kIp + LenField(20, "a") + kPort + LenField(20, "bc"),
         "10.0.0.1", 8080, "bc"),
      ok("unknown fields of every wire type", unknownOfEveryType, "10.0.0.1", 8080),
      ok("port above 32 bits keeps the low bits", kIp + Key(10, 0) + Varint((1ull << 32) + 8080),
         "10.0.0.1", 8080),
      ok("largest port", kIp + Key(10, 0) + Varint(65535), "10.0.0.1", 65535),
      // Keys and lengths are 32-bit varints of up to five bytes, padding
      // bytes included.
      ok("key padded to five bytes",
         std::string("\x8a\x80\x80\x80\x00\x08", 6) + "10.0.0.1" + kPort, "10.0.0.1", 8080),
      ok("length padded to five bytes",
         Key(1, 2) + std::string("\x88\x80\x80\x80\x00", 5) + "10.0.0.1" + kPort, "10.0.0.1", 8080),

      bad("empty data", "", noIp),
      bad("missing port", kIp, noPort),
      bad("missing ip", kPort + LenField(20, "x"), noIp),
      bad("length past the end", LenField(1, "10.0.0.1").substr(0, 6) + kPort, truncated),
      bad("length past the end of reserved", kIp + kPort + Key(20, 2) + Varint(5) + "abc",
          truncated),
      bad("varint cut off", kIp + Key(10, 0) + "\x90", truncated),
      bad("varint of eleven bytes", kIp + Key(10, 0) + std::string(10, '\xff') + "\x01", overflow),
      bad("key of six bytes", std::string("\x8a\x80\x80\x80\x80\x00\x01\x31\x50\x01", 10),
          overflow),
      bad("unknown key of six bytes",
          kIp + kPort + std::string("\x90\x80\x80\x80\x80\x00", 6) + Varint(1), overflow),
      bad("length of six bytes",
          Key(1, 2) + std::string("\x88\x80\x80\x80\x80\x00", 6) + "10.0.0.1" + kPort, overflow),
      bad("unknown length of six bytes",
          kIp + kPort + Key(4, 2) + std::string("\x81\x80\x80\x80\x80\x00", 6) + "x", overflow),
      bad("length of 2^31", kIp + kPort + Key(20, 2) + Varint(1ull << 31) + "x", overflow),
      bad("fixed32 cut off", kIp + kPort + Key(5, 5) + "\x01\x02", truncated),
      bad("field number 0", kIp + kPort + std::string("\x00\x01", 2),
          "proto: NameNodeContent: invalid field number"),
      bad("wire type 6", kIp + kPort + Key(2, 6), "proto: NameNodeContent: invalid wire type 6"),
      bad("end group that no group opened", kIp + kPort + Key(6, 4), badEnd),
      bad("group closed by another number", kIp + kPort + Key(6, 3) + Key(7, 4), badEnd),
      bad("group never closed", kIp + kPort + Key(6, 3) + Key(1, 0) + Varint(1), truncated),

      // Stricter than the generated type. A value past 64 bits is no valid
      // encoding (the generated type drops the excess bits); a known field of
      // the wrong wire type is refused (the generated type keeps it as an
      // unknown one).
      bad("tenth varint byte beyond 64 bits", kIp + Key(10, 0) + std::string(9, '\xff') + "\x02",
          overflow, true),
      bad("ip as a varint", Key(1, 0) + Varint(5) + kIp + kPort,
          wireType + "ip: got wiretype 0, want 2", true),
      bad("port as bytes", kIp + kPort + LenField(10, "80"),
          wireType + "port: got wiretype 2, want 0", true),
      bad("port as fixed32", kIp + kPort + Key(10, 5) + std::string(4, '\0'),
          wireType + "port: got wiretype 5, want 0", true),
      bad("reserved as a varint", kIp + kPort + Key(20, 0) + Varint(1),
          wireType + "reserved: got wiretype 0, want 2", true),
      // Records that carry no dialable address.
      bad("empty ip", LenField(1, "") + kPort, "name node content: empty ip", true),
      bad("port 0", kIp + Key(10, 0) + Varint(0), "name node content: port 0 out of range 1-65535",
          true),
      bad("port 65536", kIp + Key(10, 0) + Varint(65536),
          "name node content: port 65536 out of range 1-65535", true),
  };
}

// Failures are compared by message only; each success is also parsed by the generated type, which
// must read the same ip, port and reserved value.
TEST(NameNodeContentTest, DecodingTable) {
  for (const Case& c : cases()) {
    // Names the row in any failure reported inside this iteration.
    SCOPED_TRACE(c.name);
    common::Result<NameNodeContent> r = DecodeNameNodeContent(c.data);
    if (c.err) {
      ASSERT_FALSE(r.ok());
      // Compared word for word, so changing the wording of a decoder error breaks this test.
      EXPECT_EQ(r.error().message(), *c.err);
      continue;
    }
    // Shows the decoder's error when a row that should decode does not.
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->GetIp(), c.ip);
    EXPECT_EQ(r->GetPort(), c.port);
    // The optionals are compared whole, so absent and empty reserved values are told apart.
    EXPECT_EQ(r->reserved, c.reserved);

    // The generated type reads the same values.
    brisca::vorn::NameNodeContent gen;
    // ParseFromString also checks required fields; every success row carries ip and port, so it
    // must succeed.
    ASSERT_TRUE(gen.ParseFromString(c.data));
    EXPECT_EQ(gen.ip(), r->GetIp());
    EXPECT_EQ(gen.port(), r->GetPort());
    // Presence is compared apart from the value because reserved() returns an empty string both
    // when the field is absent and when it is empty.
    EXPECT_EQ(gen.has_reserved(), r->reserved.has_value());
    EXPECT_EQ(gen.reserved(), r->GetReserved());
  }
}

// Runs every row, failures included, through the generated type alone.
TEST(NameNodeContentTest, GeneratedTypeAcceptsWhatTheTableSays) {
  // Keeps the table honest about where the two readings part.
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    brisca::vorn::NameNodeContent gen;
    // Parsing without the required-field check and then checking initialization separately gives
    // the same verdict as a full parse, one step at a time.
    bool accepts = gen.ParsePartialFromString(c.data) && gen.IsInitialized();
    EXPECT_EQ(accepts, c.generatedAccepts);
  }
}

TEST(NameNodeContentTest, AgreesWithTheGeneratedTypeOnGeneratedRecords) {
  // A fixed seed makes every run produce the same 2000 records.
  std::mt19937 rng(7);
  for (int i = 0; i < 2000; ++i) {
    brisca::vorn::NameNodeContent gen;
    std::string ip;
    // The length is 1 to 40, so the ip is never empty, which the decoder would refuse.
    int len = 1 + static_cast<int>(rng() % 40);
    // Printable ASCII only, 0x20 to 0x7e.
    for (int k = 0; k < len; ++k) ip += static_cast<char>(' ' + rng() % 95);
    gen.set_ip(ip);
    // 1 to 65535, the port range the decoder accepts.
    gen.set_port(1 + rng() % 65535);
    // About half the records carry a reserved field, which may itself be empty (n = 0).
    if (rng() % 2) {
      std::string reserved;
      int n = static_cast<int>(rng() % 300);
      // Each rng() value is cut to one byte, so any byte value can occur.
      for (int k = 0; k < n; ++k) reserved += static_cast<char>(rng());
      gen.set_reserved(reserved);
    }
    std::string data = gen.SerializeAsString();
    common::Result<NameNodeContent> r = DecodeNameNodeContent(data);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r->GetIp(), gen.ip());
    EXPECT_EQ(r->GetPort(), gen.port());
    EXPECT_EQ(r->reserved.has_value(), gen.has_reserved());
    EXPECT_EQ(r->GetReserved(), gen.reserved());
  }
  // The test records of the other tests are what protobuf writes.
  brisca::vorn::NameNodeContent gen;
  // The generated type writes fields in field-number order, ip then port, which must match the
  // bytes Record builds.
  gen.set_ip("10.1.2.3");
  gen.set_port(9000);
  EXPECT_EQ(gen.SerializeAsString(), Record("10.1.2.3", 9000));
}

// A default-built record reads as empty strings and port 0.
TEST(NameNodeContentTest, AbsentFieldsReadEmpty) {
  NameNodeContent n;
  EXPECT_EQ(n.GetIp(), "");
  EXPECT_EQ(n.GetPort(), 0u);
  EXPECT_EQ(n.GetReserved(), "");
}

}  // namespace
}  // namespace quillon::nameservice

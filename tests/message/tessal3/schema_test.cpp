// The registered protocol files: declarations and their order, the wire
// encodings that peers depend on, proto2 required fields and the gRPC paths.
#include <google/protobuf/descriptor.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "brisca/brisca.pb.h"
#include "tessal3/tessal3.grpc.pb.h"
#include "tessal3/tessal3.pb.h"
#include "vorn/vorn.55000.56000.pb.h"

namespace {

using google::protobuf::DescriptorPool;
using google::protobuf::FileDescriptor;

// Writes each byte as two lowercase hex digits, high nibble first, with single spaces between
// bytes. For example, the bytes 0x0a 0x01 give "0a 01", and empty input gives "".
std::string Hex(const std::string& bytes) {
  static const char* d = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    if (!out.empty()) out.push_back(' ');
    out.push_back(d[c >> 4]);
    out.push_back(d[c & 15]);
  }
  return out;
}

// Reaches the file descriptor through a generated message. This ensures the file is linked and
// registered in the generated pool before tests inspect it.
const FileDescriptor* Tessal3() { return tessal3::TransferRequest::descriptor()->file(); }

// Generated descriptors keep declaration order. Inserting, removing or moving any message shifts
// every later index and fails the loop below.
TEST(Tessal3File, MessagesInDeclaredOrder) {
  const std::vector<std::string> want = {"DataStoreReadRequest",
                                         "DataStoreReadResponse",
                                         "Point",
                                         "AggregatedPoint",
                                         "KafkaRequest",
                                         "TransferRequest",
                                         "TransferStringRequest",
                                         "ResenderRequest",
                                         "ResenderResponse",
                                         "TransferResponse",
                                         "TransferStringResponse",
                                         "KernelLogConfRequest",
                                         "KernelLogConfResponse",
                                         "HeartbeatAliveRequest",
                                         "HeartbeatAliveResponse",
                                         "ReportVersionRequest",
                                         "ReportVersionResponse",
                                         "AgentHeartbeatRequest",
                                         "AgentPluginsResponse",
                                         "MonitorItem",
                                         "MonitorProcess",
                                         "MonitorItemsRequest",
                                         "MonitorItemsResponse",
                                         "SnmpAgentPluginsRequest",
                                         "SnmpAgentPluginsResponse",
                                         "AgentUpdateRequest",
                                         "AgentUpdateResponse",
                                         "IPMITargetsRequest",
                                         "IPMITargetsResponse",
                                         "DataStoreRequest",
                                         "DataStoreMigrateMsg",
                                         "DataStoreMigrateRequest",
                                         "DataStoreMigrateResponse",
                                         "DataStoreResponse",
                                         "DataStoreAccessRequest",
                                         "DataStoreAccessResponse",
                                         "DataStoreSingleCurItemStats",
                                         "DataStoreGetCurItemStatsRequest",
                                         "DataStoreGetCurItemStatsResponse",
                                         "InfluxdbRequest",
                                         "InfluxdbResponse",
                                         "JudgeRequest",
                                         "JudgeResponse",
                                         "FlinkData",
                                         "FlinkRequest",
                                         "FlinkResponse",
                                         "AlarmRequest",
                                         "AlarmResponse",
                                         "AlarmAggrItem",
                                         "AlarmAggrInfo",
                                         "AlarmAggrRequest",
                                         "AlarmAggrResponse",
                                         "AlarmPromeInfo",
                                         "AlarmPromeRequest",
                                         "AlarmPromeResponse",
                                         "AlarmPushWarnRequest",
                                         "AlarmPushWarnResponse",
                                         "ResultRow",
                                         "SingleRequest",
                                         "SingleResponse",
                                         "FetcherGetItemsStatsRequest",
                                         "FetcherGetItemsStatsResponse",
                                         "FetcherGetItemTagsRequest",
                                         "FetcherGetItemTagsResponse",
                                         "MetricTag",
                                         "FetcherGetItemTagsValueRequest",
                                         "MetricTagValue",
                                         "TagsValues",
                                         "FetcherGetItemTagsValueResponse",
                                         "FetcherGetMetricsByUuidRequest",
                                         "Metric",
                                         "UuidMetrics",
                                         "FetcherGetMetricsByUuidResponse",
                                         "FetcherGetAllUuidsRequest",
                                         "FetcherGetAllUuidsResponse",
                                         "FetcherGetAllUuidsStreamResponse",
                                         "FetcherGetTop5Request",
                                         "ProcessInfo",
                                         "TopInfo",
                                         "FetcherGetTop5Response",
                                         "MonitorEntity",
                                         "FetcherTopNRequest",
                                         "FetcherTopNResponse"};
  // Checks the expected list's own length first, so a mistyped list fails here rather than as
  // confusing index mismatches.
  ASSERT_EQ(want.size(), 83u);
  const FileDescriptor* f = Tessal3();
  EXPECT_EQ(f->name(), "tessal3/tessal3.proto");
  EXPECT_EQ(f->package(), "tessal3");
  EXPECT_EQ(f->syntax(), FileDescriptor::SYNTAX_PROTO3);
  ASSERT_EQ(f->dependency_count(), 1);
  EXPECT_EQ(f->dependency(0)->name(), "remote/remote.proto");
  ASSERT_EQ(f->message_type_count(), 83);
  for (int i = 0; i < 83; ++i) EXPECT_EQ(f->message_type(i)->name(), want[i]) << i;

  // The three enumerations are checked by position. SECTION's size and one named number each of
  // SECTION and METHOD are also fixed.
  ASSERT_EQ(f->enum_type_count(), 3);
  EXPECT_EQ(f->enum_type(0)->name(), "ReceivingMoudle");
  EXPECT_EQ(f->enum_type(1)->name(), "SECTION");
  EXPECT_EQ(f->enum_type(2)->name(), "METHOD");
  EXPECT_EQ(f->enum_type(1)->value_count(), 10);
  EXPECT_EQ(f->enum_type(1)->FindValueByName("DAY")->number(), 9);
  EXPECT_EQ(f->enum_type(2)->FindValueByName("RAW")->number(), 4);
}

// Builds each method's full "/package.Service/Method" path from the descriptors, which is the
// string gRPC routes on. got follows service order, then method order.
TEST(Tessal3File, ServicesMethodsAndPaths) {
  struct Method {
    std::string path, request, response;
    bool streaming;
  };
  // Every method of the file, in order, as "/package.Service/Method".
  const std::vector<std::string> want_services = {"Transfer",      "Resender",    "Judge",
                                                  "Alarm",         "HeartBeater", "DataStore",
                                                  "InfluxdbProxy", "Fetcher"};
  const FileDescriptor* f = Tessal3();
  ASSERT_EQ(f->service_count(), 8);
  std::vector<Method> got;
  for (int s = 0; s < f->service_count(); ++s) {
    EXPECT_EQ(f->service(s)->name(), want_services[s]);
    for (int m = 0; m < f->service(s)->method_count(); ++m) {
      const auto* md = f->service(s)->method(m);
      // No method streams from the client, so server_streaming is the only streaming flag
      // recorded.
      EXPECT_FALSE(md->client_streaming());
      got.push_back({"/" + f->service(s)->full_name() + "/" + md->name(), md->input_type()->name(),
                     md->output_type()->name(), md->server_streaming()});
    }
  }
  // The eight services together declare exactly 48 methods.
  ASSERT_EQ(got.size(), 48u);
  std::vector<std::string> streaming;
  for (const Method& m : got) {
    if (m.streaming) streaming.push_back(m.path);
  }
  // Exactly five methods stream from the server. They are listed in declaration order, since got
  // keeps that order.
  EXPECT_EQ(streaming,
            (std::vector<std::string>{"/tessal3.DataStore/GetAllUuidsStream",
                                      "/tessal3.Fetcher/FetcherGetAllUuidsStreamByDS",
                                      "/tessal3.Fetcher/FetcherGetAllUuidsStreamByDSStream",
                                      "/tessal3.Fetcher/FetcherGetAllUuidsStreamByInflux",
                                      "/tessal3.Fetcher/FetcherGetAllUuidsStream"}));
  // The agent's calls and the rest of the heartbeat service.
  const std::vector<Method> agent = {
      {"/tessal3.Transfer/Update", "TransferRequest", "TransferResponse", false},
      {"/tessal3.Transfer/StringUpdate", "TransferStringRequest", "TransferStringResponse", false},
      {"/tessal3.HeartBeater/KernelLogConf", "KernelLogConfRequest", "KernelLogConfResponse",
       false},
      {"/tessal3.HeartBeater/HeartbeatAlive", "HeartbeatAliveRequest", "HeartbeatAliveResponse",
       false},
      {"/tessal3.HeartBeater/MinePlugins", "AgentHeartbeatRequest", "AgentPluginsResponse", false},
      {"/tessal3.HeartBeater/MonitorItems", "MonitorItemsRequest", "MonitorItemsResponse", false},
      {"/tessal3.HeartBeater/ReportVersion", "ReportVersionRequest", "ReportVersionResponse",
       false},
      {"/tessal3.HeartBeater/AgentUpdate", "AgentUpdateRequest", "AgentUpdateResponse", false},
      {"/tessal3.HeartBeater/SnmpAgentPlugins", "SnmpAgentPluginsRequest",
       "SnmpAgentPluginsResponse", false},
      {"/tessal3.HeartBeater/IPMITargets", "IPMITargetsRequest", "IPMITargetsResponse", false},
  };
  // Each agent-facing method must exist with exactly these request and response types. If a path
  // is absent, found stays false and the test fails.
  for (const Method& a : agent) {
    bool found = false;
    for (const Method& m : got) {
      if (m.path != a.path) continue;
      found = true;
      EXPECT_EQ(m.request, a.request) << a.path;
      EXPECT_EQ(m.response, a.response) << a.path;
    }
    EXPECT_TRUE(found) << a.path;
  }
}

// Looks up each framework message and enumeration by its fully qualified name in the generated
// pool. A null result means the name or package changed.
TEST(FrameworkFiles, EveryMessageAndEnumResolves) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  for (const char* name :
       {"BriscaMessage", "Head", "Body", "IpPortPair", "ResponseCode", "IpAddress",
        "SimpleResponse", "HeartBeatRequest", "HeartBeatResponse", "InternalHead"}) {
    EXPECT_NE(pool->FindMessageTypeByName(std::string("brisca.") + name), nullptr) << name;
  }
  // The brisca file holds exactly ten messages and is proto2, which is why required fields and
  // explicit presence matter in later tests.
  const FileDescriptor* brisca_file = brisca::Head::descriptor()->file();
  EXPECT_EQ(brisca_file->message_type_count(), 10);
  EXPECT_EQ(brisca_file->syntax(), FileDescriptor::SYNTAX_PROTO2);
  EXPECT_NE(pool->FindEnumTypeByName("brisca.MessageType"), nullptr);
  EXPECT_NE(pool->FindEnumTypeByName("brisca.ResourceType"), nullptr);

  const std::vector<std::string> vorn = {"NameNodeContent",
                                         "NodeContentPair",
                                         "GetContentRequest",
                                         "GetContentResponse",
                                         "StoreContentRequest",
                                         "StoreContentResponse",
                                         "DeleteContentRequest",
                                         "DeleteContentResponse",
                                         "ZStat",
                                         "CreateRequest",
                                         "CreateResponse",
                                         "ListRequest",
                                         "ListResponse",
                                         "GetRequest",
                                         "GetResponse",
                                         "LGetRequest",
                                         "LGetResponse",
                                         "SetRequest",
                                         "SetResponse",
                                         "DeleteRequest",
                                         "DeleteResponse",
                                         "SetAclRequest",
                                         "SetAclResponse",
                                         "GetAclRequest",
                                         "GetAclResponse",
                                         "WGetRequest",
                                         "WGetResponse",
                                         "WListRequest",
                                         "WListResponse",
                                         "WatchCallback"};
  // The vorn file's 30 messages must appear in this order under the package brisca.vorn. Each must
  // also be found by its qualified name.
  const FileDescriptor* vorn_file = brisca::vorn::NameNodeContent::descriptor()->file();
  EXPECT_EQ(vorn_file->package(), "brisca.vorn");
  ASSERT_EQ(vorn_file->message_type_count(), 30);
  for (int i = 0; i < 30; ++i) {
    EXPECT_EQ(vorn_file->message_type(i)->name(), vorn[i]);
    EXPECT_NE(pool->FindMessageTypeByName("brisca.vorn." + vorn[i]), nullptr) << vorn[i];
  }
  for (const char* e : {"MessageType", "CREATE_FLAG", "ZPERM", "ZEVENT", "ErrorCode"}) {
    EXPECT_NE(pool->FindEnumTypeByName(std::string("brisca.vorn.") + e), nullptr) << e;
  }
  // The first declared value is also what a proto2 enum field without an explicit default reads
  // as, which WatchCallback relies on below.
  EXPECT_EQ(brisca::vorn::ZEVENT_descriptor()->value(0)->name(), "Z_SESSION_EVENT");
}

// Extension numbers on Body double as message-type codes, so a number must match its MessageType
// value exactly.
TEST(FrameworkFiles, BodyExtensionsCarryTheirMessageTypeCode) {
  const DescriptorPool* pool = DescriptorPool::generated_pool();
  const auto* body = brisca::Body::descriptor();
  // 55904 must resolve to get_request, whose payload type is GetRequest.
  const auto* get = pool->FindExtensionByNumber(body, 55904);
  ASSERT_NE(get, nullptr);
  EXPECT_EQ(get->full_name(), "brisca.vorn.get_request");
  EXPECT_EQ(get->message_type()->full_name(), "brisca.vorn.GetRequest");
  // The numbers 55999 and 56000 are left unclaimed by any extension.
  EXPECT_EQ(pool->FindExtensionByNumber(body, 55999), nullptr);
  EXPECT_EQ(pool->FindExtensionByNumber(body, 56000), nullptr);
  ASSERT_EQ(body->extension_range_count(), 1);
  EXPECT_EQ(body->extension_range(0)->start, 100);
  EXPECT_EQ(body->extension_range(0)->end, 536870912);  // exclusive: up to the largest number

  // Each extension's number is the MessageType value of the same name.
  const FileDescriptor* vorn_file = brisca::vorn::NameNodeContent::descriptor()->file();
  // All 27 extensions are checked the same way. The name is upper-cased and looked up in
  // MessageType, and the value found must carry the extension's number and extend Body. For
  // example, get_request becomes GET_REQUEST, and GET_REQUEST must equal 55904.
  ASSERT_EQ(vorn_file->extension_count(), 27);
  for (int i = 0; i < vorn_file->extension_count(); ++i) {
    const auto* ext = vorn_file->extension(i);
    std::string upper = ext->name();
    // The char is cast to unsigned char before toupper, because passing a negative char value is
    // undefined behaviour.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    const auto* code = brisca::vorn::MessageType_descriptor()->FindValueByName(upper);
    ASSERT_NE(code, nullptr) << ext->name();
    EXPECT_EQ(code->number(), ext->number()) << ext->name();
    EXPECT_EQ(ext->containing_type(), body);
  }
}

// One expected encoding: a label for failure messages, the bytes actually serialized and the hex
// they must match.
struct Encoding {
  const char* what;
  std::string bytes;
  std::string hex;
};

// Cases are built first and compared together at the end, so every mismatch is reported, each
// labelled by its what. In proto3, scalar fields left at zero or empty are not written at all.
TEST(WireFormat, ByteExactEncodings) {
  std::vector<Encoding> cases;
  {
    tessal3::TransferRequest req;
    req.set_sessionid("s");
    req.set_ip("i");
    auto* v = req.add_metricvalues();
    v->set_metric("m");
    v->set_value(1.5);
    v->set_timestamp(100);
    req.set_token("t");
    cases.push_back({"one value", req.SerializeAsString(),
                     "0a 01 73 12 01 69 1a 0e 22 01 6d 39 00 00 00 00 00 00 f8 3f 40 64 22 01 74"});
  }
  {
    tessal3::TransferRequest req;
    req.add_metricvalues()->set_metric("cpu");
    cases.push_back({"only a metric", req.SerializeAsString(), "1a 05 22 03 63 70 75"});
  }
  {
    tessal3::TransferRequest req;  // no values: no field 3 at all
    req.set_ip("i");
    tessal3::TransferRequest::MetricValue zero;  // Value 0, no tags, no type: no 7, 6, 9
    zero.set_metric("m");
    zero.set_timestamp(1);
    cases.push_back({"empty batch", req.SerializeAsString(), "12 01 69"});
    cases.push_back({"zero value", zero.SerializeAsString(), "22 01 6d 40 01"});
  }
  {
    tessal3::TransferResponse resp;
    resp.set_total(3);
    resp.set_invalid(1);
    resp.set_latency(20);
    resp.set_message("ok");
    resp.set_sessionid("x");
    cases.push_back(
        {"transfer response", resp.SerializeAsString(), "58 03 60 01 68 14 72 02 6f 6b 7a 01 78"});
  }
  {
    tessal3::MonitorItemsResponse resp;
    for (uint32_t p : {22u, 80u, 65535u}) resp.add_monitorports(p);
    // Repeated uint32 ports are packed into one length-delimited run of varints. A value of 65535
    // needs 16 bits and so takes three 7-bit varint bytes.
    cases.push_back({"packed ports", resp.SerializeAsString(), "1a 05 16 50 ff ff 03"});
  }
  {
    tessal3::ReportVersionRequest req;
    req.set_ip("a");
    req.set_version("2.3.10");
    req.set_sessionid("s");
    cases.push_back(
        {"report version", req.SerializeAsString(), "0a 01 61 12 06 32 2e 33 2e 31 30 1a 01 73"});
  }
  {
    brisca::Body body;
    body.MutableExtension(brisca::vorn::get_request)->set_node("/a");
    // Confirms the extension's required node is set, so the serialization is complete and a peer
    // could parse it back.
    ASSERT_TRUE(body.IsInitialized());
    cases.push_back({"body extension", body.SerializeAsString(), "82 a6 1b 04 0a 02 2f 61"});
  }
  {
    tessal3::DataStoreAccessResponse::Value v;
    (*v.mutable_value())[1] = 1.5;
    // Each map entry is encoded as a nested message with its key in field 1 and its value in field
    // 2.
    cases.push_back({"map of int64 to double", v.SerializeAsString(),
                     "42 0b 08 01 11 00 00 00 00 00 00 f8 3f"});
    tessal3::Point p;
    p.set_metric("m");
    // An empty map adds nothing, so only the metric is encoded.
    cases.push_back({"empty tag map", p.SerializeAsString(), "0a 01 6d"});
  }
  for (const Encoding& c : cases) EXPECT_EQ(Hex(c.bytes), c.hex) << c.what;
}

// Two messages with the same field names but different numbers produce different bytes. Parsing
// one as the other puts values under the wrong names or loses them.
TEST(WireFormat, NumbersNotNamesMakeTheWireFormat) {
  tessal3::MonitorItem item;
  tessal3::AgentPluginsResponse::Item plug;
  item.set_id(1);
  item.set_scriptmd5("d");
  item.set_metricname("n");
  item.set_reporttype(2);
  plug.set_id(1);
  plug.set_scriptmd5("d");
  plug.set_metricname("n");
  plug.set_reporttype(2);
  // The two encodings are identical up to MetricName. From there on each field carries a number
  // one higher in AgentPluginsResponse::Item.
  const std::string a = item.SerializeAsString(), b = plug.SerializeAsString();
  EXPECT_EQ(Hex(a), "08 01 22 01 64 2a 01 6e 30 02");
  EXPECT_EQ(Hex(b), "08 01 22 01 64 32 01 6e 38 02");
  tessal3::MonitorItem shifted;
  ASSERT_TRUE(shifted.ParseFromString(b));
  EXPECT_EQ(shifted.metricname(), "");  // field 6 is ReportType here, and carries text
  EXPECT_EQ(shifted.modifytime(), 2);   // ReportType 2 lands on field 7

  // FlinkResponse's Total uses the number that TransferResponse reads as Latency. The 7 therefore
  // reappears as latency, and every other field reads as its default.
  tessal3::FlinkResponse flink;
  flink.set_total(7);
  flink.set_invalid(1);
  flink.set_latency(9);
  flink.set_message("m");
  flink.set_sessionid("s");
  tessal3::TransferResponse as_transfer;
  ASSERT_TRUE(as_transfer.ParseFromString(flink.SerializeAsString()));
  EXPECT_EQ(as_transfer.latency(), 7);
  EXPECT_EQ(as_transfer.total(), 0);
  EXPECT_EQ(as_transfer.invalid(), 0);
  EXPECT_EQ(as_transfer.message(), "");
  EXPECT_EQ(as_transfer.sessionid(), "");

  // Empty input is a valid message, and each enum field reads the zero value of its enumeration,
  // NATIVE and MEAN.
  tessal3::SingleRequest single;
  ASSERT_TRUE(single.ParseFromString(""));
  EXPECT_EQ(single.section(), tessal3::NATIVE);
  EXPECT_EQ(single.method(), tessal3::MEAN);
  // proto3 enumerations are open, so an undeclared number survives parsing unchanged.
  tessal3::ResenderRequest open;
  ASSERT_TRUE(open.ParseFromString(std::string("\x20\x0c", 2)));  // Module 12: kept as is
  EXPECT_EQ(static_cast<int>(open.module()), 12);
}

// In proto2, a missing required field makes IsInitialized false, and ParseFromString also refuses
// input that leaves one unset.
TEST(WireFormat, RequiredFieldsRefusedBothWays) {
  brisca::vorn::GetRequest get;
  EXPECT_FALSE(get.IsInitialized());
  // Empty input leaves node unset, so parsing fails even though no bytes were malformed.
  EXPECT_FALSE(get.ParseFromString(""));
  get.set_node("/n");
  EXPECT_TRUE(get.IsInitialized());

  brisca::vorn::ZStat full;
  // Sets fields 1 to 11 by reflection, each to its own number, choosing the setter by C++ type.
  // This needs every number from 1 to 11 to name an int32 or int64 field.
  for (int i = 1; i <= 11; ++i) {
    const auto* f = full.GetDescriptor()->FindFieldByNumber(i);
    if (f->cpp_type() == google::protobuf::FieldDescriptor::CPPTYPE_INT64) {
      full.GetReflection()->SetInt64(&full, f, i);
    } else {
      full.GetReflection()->SetInt32(&full, f, i);
    }
  }
  ASSERT_TRUE(full.IsInitialized());
  // Clears one field at a time. SerializePartialAsString still writes what remains, and the parse
  // of that output must fail. Together this shows that all eleven fields are required.
  for (int missing = 1; missing <= 11; ++missing) {
    brisca::vorn::ZStat z = full;
    z.GetReflection()->ClearField(&z, z.GetDescriptor()->FindFieldByNumber(missing));
    EXPECT_FALSE(z.IsInitialized()) << missing;
    brisca::vorn::ZStat back;
    EXPECT_FALSE(back.ParseFromString(z.SerializePartialAsString())) << missing;
  }

  brisca::Head head;
  head.set_version(1);
  head.set_random_num(2);
  head.set_flow_no(3);
  head.set_session_no("s");
  head.set_message_type(55904);
  head.set_worker_index(0);
  head.set_source_entity(5);
  EXPECT_FALSE(head.IsInitialized());  // magic_flag unset: its default does not count
  EXPECT_EQ(head.magic_flag(), 305400199u);
  head.set_magic_flag(0);
  EXPECT_TRUE(head.IsInitialized());  // optional fields are not needed
  // BriscaMessage requires both head and body. mutable_body marks an empty body as present, which
  // is enough because Body here has no missing required fields.
  brisca::BriscaMessage msg;
  *msg.mutable_head() = head;
  EXPECT_FALSE(msg.IsInitialized());  // no body
  msg.mutable_body();
  EXPECT_TRUE(msg.IsInitialized());
  brisca::BriscaMessage back;
  // A complete message round-trips through serialization and parsing.
  EXPECT_TRUE(back.ParseFromString(msg.SerializeAsString()));

  // Reading the field yields the enum's first value, yet has_event stays false because proto2
  // tracks presence separately from the value.
  brisca::vorn::WatchCallback cb;
  EXPECT_EQ(cb.event(), brisca::vorn::Z_SESSION_EVENT);
  EXPECT_FALSE(cb.has_event());

  brisca::Body body;  // an unknown number below 100 is not an extension
  ASSERT_TRUE(body.ParseFromString(std::string("\x10\x01", 2)));
  // The field is kept as unknown rather than dropped, and none of Body's known fields is set by
  // it.
  EXPECT_EQ(body.GetReflection()->GetUnknownFields(body).field_count(), 1);
  EXPECT_FALSE(body.has_simple_response());
}

// The generated services answer at the literal paths, and a stub call whose
// deadline has passed gives no response and DeadlineExceeded.
class Backend final : public tessal3::Transfer::Service, public tessal3::HeartBeater::Service {
 public:
  // Answers with the number of metric values received, so the client can tell the request arrived
  // intact.
  grpc::Status Update(grpc::ServerContext*, const tessal3::TransferRequest* req,
                      tessal3::TransferResponse* resp) override {
    resp->set_total(req->metricvalues_size());
    return grpc::Status::OK;
  }
  // Echoes the session id, so a call made by raw path can be checked end to end.
  grpc::Status ReportVersion(grpc::ServerContext*, const tessal3::ReportVersionRequest* req,
                             tessal3::ReportVersionResponse* resp) override {
    resp->set_sessionid(req->sessionid());
    return grpc::Status::OK;
  }
};

// A real server on a loopback port serves both the generated stubs and a generic call by literal
// path.
TEST(Stubs, PathsAndDeadline) {
  Backend backend;
  int port = 0;
  grpc::ServerBuilder builder;
  // Port 0 asks the system for a free port, and BuildAndStart writes the chosen port into port.
  builder.AddListeningPort("127.0.0.1:0", grpc::InsecureServerCredentials(), &port);
  // Backend derives from both services, so each cast picks the base whose methods are being
  // registered.
  builder.RegisterService(static_cast<tessal3::Transfer::Service*>(&backend));
  builder.RegisterService(static_cast<tessal3::HeartBeater::Service*>(&backend));
  std::unique_ptr<grpc::Server> server = builder.BuildAndStart();
  ASSERT_NE(server, nullptr);
  auto channel =
      grpc::CreateChannel("127.0.0.1:" + std::to_string(port), grpc::InsecureChannelCredentials());

  {
    // A generous deadline keeps slow machines from failing the call. The server must count both
    // empty metric values.
    auto stub = tessal3::Transfer::NewStub(channel);
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    tessal3::TransferRequest req;
    req.add_metricvalues();
    req.add_metricvalues();
    tessal3::TransferResponse resp;
    ASSERT_TRUE(stub->Update(&ctx, req, &resp).ok());
    EXPECT_EQ(resp.total(), 2);
  }
  {
    // GenericStub sends to whatever path string it is given. The reply therefore proves that this
    // literal path reaches ReportVersion.
    grpc::GenericStub generic(channel);
    tessal3::ReportVersionRequest req;
    req.set_sessionid("abc");
    grpc::ByteBuffer in, out;
    bool own;
    using Serialize = grpc::SerializationTraits<tessal3::ReportVersionRequest>;
    // The request is serialized by hand into a ByteBuffer, since the generic stub carries only
    // bytes.
    ASSERT_TRUE(Serialize::Serialize(req, &in, &own).ok());
    grpc::ClientContext ctx;
    ctx.set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(30));
    grpc::Status st;
    bool done = false;
    std::mutex mu;
    std::condition_variable cv;
    // UnaryCall returns at once and reports the status through the callback on another thread. The
    // mutex and condition variable hand that status back to the test.
    generic.UnaryCall(&ctx, "/tessal3.HeartBeater/ReportVersion", grpc::StubOptions(), &in, &out,
                      [&](grpc::Status s) {
                        std::lock_guard<std::mutex> l(mu);
                        st = s;
                        done = true;
                        cv.notify_all();
                      });
    std::unique_lock<std::mutex> l(mu);
    // The predicate covers a callback that runs before the wait starts and also guards against
    // spurious wakeups.
    cv.wait(l, [&] { return done; });
    ASSERT_TRUE(st.ok()) << st.error_message();
    tessal3::ReportVersionResponse resp;
    using Deserialize = grpc::SerializationTraits<tessal3::ReportVersionResponse>;
    ASSERT_TRUE(Deserialize::Deserialize(&out, &resp).ok());
    EXPECT_EQ(resp.sessionid(), "abc");
  }
  {
    auto stub = tessal3::HeartBeater::NewStub(channel);
    grpc::ClientContext ctx;
    // The deadline is already past when the call starts, so it fails with DEADLINE_EXCEEDED and
    // resp is not filled.
    ctx.set_deadline(std::chrono::system_clock::now() - std::chrono::seconds(1));
    tessal3::ReportVersionRequest req;
    tessal3::ReportVersionResponse resp;
    grpc::Status st = stub->ReportVersion(&ctx, req, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
  }
  // Gives calls still in progress up to five seconds to finish before they are cancelled, so the
  // server is stopped before backend goes out of scope.
  server->Shutdown(std::chrono::system_clock::now() + std::chrono::seconds(5));
}

}  // namespace

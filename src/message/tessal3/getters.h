// Field getters that accept an absent message.
//
// `GetX(m)` gives field X of the message `m` points to, or, when `m` is null,
// what an empty message holds: the zero value of the field's type (0, empty
// text, an empty list or map, an empty message), or for proto2 fields their
// declared default (`Head.magic_flag` 305400199, `WatchCallback.event`
// Z_SESSION_EVENT). Text, lists, maps and messages are returned by reference
// into the message or into the type's default instance, so they stay valid
// as long as the message does. One template serves every message that has a
// field of that name. Pure functions; safe from any thread.
//
// Generated from the protocol files by tests/message/tessal3/getters_gen_test.cpp
// (run it with AGENT_REGENERATE_GETTERS=1 after changing a protocol file).
#pragma once

#include <google/protobuf/message.h>

#include <concepts>

namespace message::tessal3 {

namespace internal {
// Selects the object every getter reads from: `*m` when given, else the generated default instance
// of the same type `M`. Both cases then go through one accessor call with no branch of their own.
template <class M>
const M& OrDefault(const M* m) {
  // The default instance is shared by all callers and is only read here. On the null path a
  // returned reference is tied to no message the caller owns. On the non-null path it aliases
  // `*m`, so setting, clearing or destroying that message can change or invalidate what a getter
  // returned.
  return m != nullptr ? *m : M::default_instance();
}
}  // namespace internal

// tessal3.IPMITargetsRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetAZ(const M* m) {
  // `M` is deduced from the pointer's static type, so a bare `nullptr` deduces nothing and does
  // not compile. Pass a typed null pointer or name the type, as in
  // `GetAZ<::tessal3::IPMITargetsRequest>(nullptr)`.
  return internal::OrDefault(m).az();
}

// brisca.Head
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetAccessToken(const M* m) {
  // `decltype(auto)` keeps the accessor's own return type: a reference where the accessor returns
  // one, a plain value for a scalar. Storing the result in `auto` makes a copy; `const auto&`
  // keeps the reference.
  return internal::OrDefault(m).access_token();
}

// tessal3.AgentHeartbeatRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetAgentVersion(const M* m) {
  // The call uses the generated, lowercased accessor name, so the getter's capitalization has no
  // effect on which field is read. Any message type with an `agentversion()` accessor compiles
  // here, listed above or not.
  return internal::OrDefault(m).agentversion();
}

// tessal3.AggregatedPoint
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetAggFrequency(const M* m) {
  // The constraint only asks that `M` derive from `google::protobuf::Message`, so classes
  // generated for the lite runtime are rejected. A full message without `aggfrequency()` fails
  // only when the body is instantiated.
  return internal::OrDefault(m).aggfrequency();
}

// tessal3.ResultRow
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetAggMethod(const M* m) {
  // A null pointer gives what an unset field reads as, so the result cannot tell "no message" from
  // "message with this field unset". Test the pointer yourself where that difference matters.
  return internal::OrDefault(m).aggmethod();
}

// tessal3.ResultRow
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetAggSection(const M* m) {
  // Only const accessors are reached, never a `mutable_` one, so reading through a null pointer
  // never creates a message or allocates a field.
  return internal::OrDefault(m).aggsection();
}

// tessal3.AlarmAggrInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetAggrId(const M* m) {
  // The stored value is returned with no conversion or range check; what `aggrid()` yields on the
  // chosen object is exactly what the caller sees.
  return internal::OrDefault(m).aggrid();
}

// tessal3.AlarmAggrRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetAlarmAggrInfos(const M* m) {
  // Where the field is repeated, the result is a const reference to the list. On a null pointer
  // that is the default instance's empty list, so a range-for over it runs zero times.
  return internal::OrDefault(m).alarmaggrinfos();
}

// tessal3.AlarmRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetAlarmInfos(const M* m) {
  // Looping over the result needs no null check of `m`; with the message absent the loop body
  // simply never runs.
  return internal::OrDefault(m).alarminfos();
}

// tessal3.AlarmAggrInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetAlarmItems(const M* m) {
  // Elements reached through the returned list are references into `*m`; they live only as long as
  // the message and its field stay unchanged.
  return internal::OrDefault(m).alarmitems();
}

// tessal3.AlarmPromeRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetAlarmPromeInfos(const M* m) {
  // Each message type used here makes its own instantiation. Only types with an
  // `alarmpromeinfos()` accessor compile.
  return internal::OrDefault(m).alarmpromeinfos();
}

// tessal3.AlarmPushWarnRequest.PushInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetAuthkey(const M* m) {
  // The value comes back exactly as the message stores it. Nothing here hides it, unlike the batch
  // log renderers, which write the upload token as asterisks.
  return internal::OrDefault(m).authkey();
}

// brisca.vorn.ZStat
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetAversion(const M* m) {
  // For a present message, the accessor's unset-field result is returned as is, so a proto3 zero
  // and "never set" read the same.
  return internal::OrDefault(m).aversion();
}

// tessal3.ResultRow
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetAvg(const M* m) {
  // Where listed message types declare `avg` with different types, the return type differs with
  // `M`, since `decltype(auto)` follows each accessor.
  return internal::OrDefault(m).avg();
}

// brisca.BriscaMessage
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetBody(const M* m) {
  // Where `body()` returns a message, the result is a const reference to it, or to that type's
  // default instance when unset. It can then be passed on as `&GetBody(p)` to another getter, and
  // that pointer is never null.
  return internal::OrDefault(m).body();
}

// brisca.Head
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetCallPurpose(const M* m) {
  // The accessor called is `call_purpose()`. The getter name drops the underscore, but the
  // accessor keeps it, so this compiles only for types that generate that exact name.
  return internal::OrDefault(m).call_purpose();
}

// tessal3.ProcessInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetCaptureTime(const M* m) {
  // The parameter is `const M*`, so a pointer to a const message is accepted, and the message is
  // never changed through it.
  return internal::OrDefault(m).capturetime();
}

// brisca.Head
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetClientIp(const M* m) {
  // Distinct from `GetIp` and `GetIP`: this one reads `client_ip()` and compiles only for types
  // that have that accessor.
  return internal::OrDefault(m).client_ip();
}

// tessal3.AgentUpdateResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetCmd(const M* m) {
  // A null pointer and a present message with the field unset give equal results. A caller that
  // must know whether a response arrived has to check `m` itself.
  return internal::OrDefault(m).cmd();
}

// tessal3.ResultRow
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetColumns(const M* m) {
  // When `m` is given, the returned reference points into `*m`; setting or clearing the field
  // afterwards can change or invalidate it.
  return internal::OrDefault(m).columns();
}

// brisca.vorn.CreateRequest, brisca.vorn.GetContentResponse, brisca.vorn.GetResponse,
// brisca.vorn.NodeContentPair, brisca.vorn.SetRequest, brisca.vorn.StoreContentRequest,
// brisca.vorn.WGetResponse, tessal3.AlarmPushWarnRequest.PushInfo,
// tessal3.KernelLogConfResponse.KlogConf
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetContent(const M* m) {
  // Every message type listed above goes through the same call to `content()`. The result type is
  // whatever that type's accessor returns, so it can differ from one `M` to another.
  return internal::OrDefault(m).content();
}

// brisca.vorn.LGetResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetContents(const M* m) {
  // Where this is a repeated field, `size()` on the result is 0 for a null pointer, so a length
  // check needs no separate null test.
  return internal::OrDefault(m).contents();
}

// tessal3.AggregatedPoint, tessal3.FlinkData, tessal3.HeartbeatAliveRequest,
// tessal3.HeartbeatAliveResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetCount(const M* m) {
  // A zero result may mean a null pointer, an unset field or a stored zero; a proto3 scalar keeps
  // no mark of which.
  return internal::OrDefault(m).count();
}

// tessal3.ProcessInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetCpuUsage(const M* m) {
  // For a scalar accessor the result is returned by value, so the copy the caller holds is
  // unaffected by later changes to the message.
  return internal::OrDefault(m).cpuusage();
}

// brisca.vorn.ZStat
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetCtime(const M* m) {
  // For the stat fields, a caller holding a reference from `GetStat` passes its address here. That
  // pointer is never null, so the fallback happens one level up.
  return internal::OrDefault(m).ctime();
}

// brisca.vorn.ZStat
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetCversion(const M* m) {
  // Each stat getter reads its one accessor independently; nothing here relates `cversion()` to
  // any other stat field.
  return internal::OrDefault(m).cversion();
}

// brisca.vorn.ZStat
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetCzxid(const M* m) {
  // With a null pointer this gives the unset value of `czxid()`, the same as for a stat received
  // with the field unset.
  return internal::OrDefault(m).czxid();
}

// brisca.vorn.ZStat
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetDatalength(const M* m) {
  // Returned as reported; no comparison is made against the length of any content field.
  return internal::OrDefault(m).datalength();
}

// tessal3.AlarmPromeInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetDesc(const M* m) {
  // Only one message type is listed, but any message type with a `desc()` accessor compiles.
  return internal::OrDefault(m).desc();
}

// brisca.Head
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetDestEntity(const M* m) {
  // Keep the result in `const auto&` to avoid copying it where the accessor returns a reference.
  return internal::OrDefault(m).dest_entity();
}

// tessal3.AlarmPromeInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetDetail(const M* m) {
  // On the null path the reference points into the shared default instance, so its validity does
  // not depend on any message the caller owns.
  return internal::OrDefault(m).detail();
}

// tessal3.AlarmAggrInfo, tessal3.AlarmRequest.AlarmInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetDuration(const M* m) {
  // The two listed types may declare `duration` differently; the caller gets each accessor's own
  // type.
  return internal::OrDefault(m).duration();
}

// tessal3.AlarmPromeInfo, tessal3.DataStoreAccessRequest, tessal3.DataStoreReadRequest,
// tessal3.FetcherGetTop5Request, tessal3.FetcherTopNRequest, tessal3.SingleRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetEndTime(const M* m) {
  // No ordering against `GetStartTime` is checked; the two getters read their fields
  // independently.
  return internal::OrDefault(m).endtime();
}

// tessal3.AggregatedPoint, tessal3.AlarmAggrInfo, tessal3.AlarmRequest.AlarmInfo,
// tessal3.DataStoreRequest.MetricValue, tessal3.FlinkData,
// tessal3.InfluxdbRequest.MetricValue, tessal3.JudgeRequest.MetricValue, tessal3.Point,
// tessal3.TransferRequest.MetricValue, tessal3.TransferStringRequest.MetricValue
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetEndpoint(const M* m) {
  // For `TransferRequest.MetricValue` and `TransferStringRequest.MetricValue` this is text. The
  // batch log renderers leave it out when empty and escape it otherwise.
  return internal::OrDefault(m).endpoint();
}

// tessal3.FetcherTopNRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetEntities(const M* m) {
  // Whatever `entities()` returns is passed through untouched; an absent request yields the empty
  // or zero form.
  return internal::OrDefault(m).entities();
}

// brisca.vorn.ZStat
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetEphemeralowner(const M* m) {
  // Returns the field as stored; a null stat gives the unset value, not an error.
  return internal::OrDefault(m).ephemeralowner();
}

// brisca.ResponseCode
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetErrorMessage(const M* m) {
  // Where `m` is null, the result is the unset value of `error_message()`, so an absent code and
  // one with no message read alike.
  return internal::OrDefault(m).error_message();
}

// brisca.vorn.WatchCallback
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetEvent(const M* m) {
  // For a present `WatchCallback` with `event` unset, the accessor also returns the declared
  // default. An unset event therefore reads the same as one set to `Z_SESSION_EVENT`.
  return internal::OrDefault(m).event();
}

// tessal3.AlarmAggrItem, tessal3.AlarmRequest.AlarmInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetExpress(const M* m) {
  // Distinct messages may hold `express` under different types; `decltype(auto)` follows each.
  return internal::OrDefault(m).express();
}

// brisca.InternalHead
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetFd(const M* m) {
  // The value is read, never checked or used here; a null head gives the unset value of `fd()`.
  return internal::OrDefault(m).fd();
}

// tessal3.FetcherGetItemsStatsRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetFetcherRequests(const M* m) {
  // Where the result is a list, iterating it needs no null check of `m`.
  return internal::OrDefault(m).fetcherrequests();
}

// tessal3.FetcherGetItemsStatsResponse, tessal3.FetcherTopNResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetFetcherResponses(const M* m) {
  // Both listed responses go through the same `fetcherresponses()` call; only the deduced `M`
  // differs.
  return internal::OrDefault(m).fetcherresponses();
}

// brisca.vorn.CreateRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetFlags(const M* m) {
  // A null request gives the unset value of `flags()`, the same as a request that set none.
  return internal::OrDefault(m).flags();
}

// tessal3.FlinkRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetFlinkDatas(const M* m) {
  // Elements reached through the result live only as long as `*m` does.
  return internal::OrDefault(m).flinkdatas();
}

// brisca.Head
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetFlowNo(const M* m) {
  // Returned as stored; nothing here compares or generates flow numbers.
  return internal::OrDefault(m).flow_no();
}

// tessal3.AgentPluginsResponse.Item, tessal3.DataStoreMigrateMsg, tessal3.MonitorItem,
// tessal3.Point, tessal3.SnmpAgentPluginsResponse.Item, tessal3.TransferRequest.MetricValue
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetFrequency(const M* m) {
  // For `TransferRequest.MetricValue` this is a number that the batch log writes after "Frequency:
  // " only when it is nonzero.
  return internal::OrDefault(m).frequency();
}

// tessal3.AlarmPromeInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetGroupID(const M* m) {
  // Same body as `GetGroupId`: both call `groupid()`, so either compiles for any message with that
  // accessor, and only the listed types differ.
  return internal::OrDefault(m).groupid();
}

// tessal3.AlarmPushWarnRequest.PushInfo, tessal3.FlinkData
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetGroupId(const M* m) {
  // Interchangeable with `GetGroupID`, which makes the same `groupid()` call.
  return internal::OrDefault(m).groupid();
}

// brisca.BriscaMessage
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetHead(const M* m) {
  // Where `head()` is a message, chained reads such as `GetMagicFlag(&GetHead(msg))` fall back
  // through the inner call. A null `msg` yields the head type's default instance, and from it the
  // declared default.
  return internal::OrDefault(m).head();
}

// brisca.Body
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetHeartBeatRequest(const M* m) {
  // Where the field is a message left unset, the result is its type's default instance, not a null
  // reference.
  return internal::OrDefault(m).heart_beat_request();
}

// brisca.Body
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetHeartBeatResponse(const M* m) {
  // Read through a const accessor, so no response object is created when the field is unset.
  return internal::OrDefault(m).heart_beat_response();
}

// tessal3.IPMITargetsResponse.Item
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetIDC(const M* m) {
  // Same body as `GetIdc`: both call `idc()`, so either works for any message that has that
  // accessor.
  return internal::OrDefault(m).idc();
}

// tessal3.AlarmPromeRequest, tessal3.IPMITargetsRequest, tessal3.IPMITargetsResponse.Item
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetIP(const M* m) {
  // Same body as `GetIp`: both call `ip()`, so the choice of name does not change what is read.
  return internal::OrDefault(m).ip();
}

// tessal3.IPMITargetsRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetIPList(const M* m) {
  // Same body as `GetIpList`: both call `iplist()`.
  return internal::OrDefault(m).iplist();
}

// tessal3.IPMITargetsResponse.Item
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetIPMI(const M* m) {
  // Returns the field as stored; a null item gives the unset value of `ipmi()`.
  return internal::OrDefault(m).ipmi();
}

// tessal3.IPMITargetsResponse.Item
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetIPMIPassword(const M* m) {
  // The stored text is returned as it is, not masked; callers that log it must hide it themselves.
  return internal::OrDefault(m).ipmipassword();
}

// tessal3.IPMITargetsResponse.Item
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetIPMIUser(const M* m) {
  // The value comes back as stored, with nothing hidden or altered on the way.
  return internal::OrDefault(m).ipmiuser();
}

// tessal3.AgentPluginsResponse.Item, tessal3.IPMITargetsResponse.Item,
// tessal3.KernelLogConfResponse.KlogConf, tessal3.MonitorItem,
// tessal3.SnmpAgentPluginsResponse.Item
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetId(const M* m) {
  // Listed types may declare `id` with different types; the return type follows `M`.
  return internal::OrDefault(m).id();
}

// tessal3.SnmpAgentPluginsRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetIdc(const M* m) {
  // Interchangeable with `GetIDC`; both call `idc()`.
  return internal::OrDefault(m).idc();
}

// tessal3.AlarmAggrResponse, tessal3.AlarmPromeResponse, tessal3.AlarmResponse,
// tessal3.DataStoreResponse, tessal3.FlinkResponse, tessal3.InfluxdbResponse,
// tessal3.JudgeResponse, tessal3.TransferResponse, tessal3.TransferStringResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetInvalid(const M* m) {
  // A zero or empty result may also mean `m` was null; the getter does not tell these apart.
  return internal::OrDefault(m).invalid();
}

// brisca.IpAddress, brisca.IpPortPair, brisca.vorn.NameNodeContent, brisca.vorn.WGetRequest,
// brisca.vorn.WListRequest, tessal3.AgentHeartbeatRequest, tessal3.AgentUpdateRequest,
// tessal3.AlarmAggrRequest, tessal3.AlarmPushWarnRequest, tessal3.AlarmRequest,
// tessal3.DataStoreAccessRequest, tessal3.DataStoreGetCurItemStatsRequest,
// tessal3.DataStoreReadRequest, tessal3.DataStoreRequest, tessal3.FetcherGetAllUuidsRequest,
// tessal3.FetcherGetItemTagsRequest, tessal3.FetcherGetItemTagsValueRequest,
// tessal3.FetcherGetItemsStatsRequest, tessal3.FetcherGetMetricsByUuidRequest,
// tessal3.FetcherGetTop5Request, tessal3.FetcherTopNRequest, tessal3.FlinkRequest,
// tessal3.HeartbeatAliveRequest, tessal3.HeartbeatAliveResponse, tessal3.InfluxdbRequest,
// tessal3.JudgeRequest, tessal3.KernelLogConfRequest, tessal3.MonitorItemsRequest,
// tessal3.ReportVersionRequest, tessal3.ResenderRequest, tessal3.SnmpAgentPluginsRequest,
// tessal3.TransferRequest, tessal3.TransferStringRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetIp(const M* m) {
  // For `TransferRequest` and `TransferStringRequest` this is text. The batch log renderers write
  // it after "Ip: " when it is not empty. Same body as `GetIP`.
  return internal::OrDefault(m).ip();
}

// tessal3.SnmpAgentPluginsRequest, tessal3.SnmpAgentPluginsResponse,
// tessal3.SnmpAgentPluginsResponse.Item
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetIpList(const M* m) {
  // Interchangeable with `GetIPList`; both call `iplist()`.
  return internal::OrDefault(m).iplist();
}

// tessal3.FetcherTopNRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetIsAscend(const M* m) {
  // A null request gives the unset value, so absent and "not set" read the same.
  return internal::OrDefault(m).isascend();
}

// tessal3.AlarmAggrItem, tessal3.AlarmRequest.AlarmInfo, tessal3.DataStoreAccessRequest,
// tessal3.DataStoreAccessResponse, tessal3.DataStoreReadRequest,
// tessal3.DataStoreSingleCurItemStats, tessal3.FetcherGetItemTagsRequest,
// tessal3.FetcherGetItemTagsResponse, tessal3.Metric, tessal3.SingleRequest,
// tessal3.SingleResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetItemId(const M* m) {
  // Served by one template for every listed type; each instantiation calls that type's own
  // `itemid()`.
  return internal::OrDefault(m).itemid();
}

// tessal3.AgentPluginsResponse, tessal3.IPMITargetsResponse,
// tessal3.SnmpAgentPluginsResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetItems(const M* m) {
  // Where this is a repeated field, the null path gives an empty list, so callers may iterate
  // without a check.
  return internal::OrDefault(m).items();
}

// tessal3.DataStoreMigrateMsg
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetKey(const M* m) {
  // Returned as stored, with no conversion.
  return internal::OrDefault(m).key();
}

// tessal3.KernelLogConfResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetKlogConfs(const M* m) {
  // Elements of the returned list are owned by `*m`, not by the caller.
  return internal::OrDefault(m).klogconfs();
}

// tessal3.FlinkData
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetLast(const M* m) {
  // The stored value is returned; nothing here relates it to any other field of the data.
  return internal::OrDefault(m).last();
}

// tessal3.AlarmAggrResponse, tessal3.AlarmPromeResponse, tessal3.AlarmPushWarnResponse,
// tessal3.AlarmResponse, tessal3.DataStoreAccessResponse,
// tessal3.DataStoreGetCurItemStatsResponse, tessal3.DataStoreResponse,
// tessal3.FetcherGetAllUuidsResponse, tessal3.FetcherGetAllUuidsStreamResponse,
// tessal3.FetcherGetItemTagsResponse, tessal3.FetcherGetItemTagsValueResponse,
// tessal3.FetcherGetItemsStatsResponse, tessal3.FetcherGetMetricsByUuidResponse,
// tessal3.FetcherGetTop5Response, tessal3.FetcherTopNResponse, tessal3.FlinkResponse,
// tessal3.InfluxdbResponse, tessal3.JudgeResponse, tessal3.ResenderResponse,
// tessal3.TransferResponse, tessal3.TransferStringResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetLatency(const M* m) {
  // Whatever `latency()` holds is returned, in the unit the message uses; nothing is converted.
  return internal::OrDefault(m).latency();
}

// tessal3.AlarmPromeInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetLevel(const M* m) {
  // Returned as stored; no range or known-level check is made.
  return internal::OrDefault(m).level();
}

// tessal3.IPMITargetsResponse.Item
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetLocation(const M* m) {
  // Returned as stored; a null item gives the unset value of `location()`.
  return internal::OrDefault(m).location();
}

// tessal3.ResultRow
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetLossRate(const M* m) {
  // The value is passed through without scaling or bounds checks.
  return internal::OrDefault(m).lossrate();
}

// tessal3.IPMITargetsResponse.Item
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMachineType(const M* m) {
  // Returned as stored, with no interpretation.
  return internal::OrDefault(m).machinetype();
}

// brisca.Head
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMagicFlag(const M* m) {
  // For a present head with `magic_flag` unset, the accessor also returns the declared default. A
  // null pointer and an unset field therefore both read 305400199, never 0.
  return internal::OrDefault(m).magic_flag();
}

// tessal3.IPMITargetsResponse.Item
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetManufacture(const M* m) {
  // Returned as stored; a null item gives the unset value.
  return internal::OrDefault(m).manufacture();
}

// tessal3.IPMITargetsResponse.Item
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetManufactureType(const M* m) {
  // Independent of `GetManufacture`; each reads its own accessor.
  return internal::OrDefault(m).manufacturetype();
}

// tessal3.DataStoreReadRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMatchers(const M* m) {
  // Where the result is a list, an absent request gives an empty one.
  return internal::OrDefault(m).matchers();
}

// tessal3.AggregatedPoint, tessal3.ResultRow
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMax(const M* m) {
  // Called as a member, `max()` reads the message field and has nothing to do with `std::max`.
  return internal::OrDefault(m).max();
}

// tessal3.AgentUpdateResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMd5(const M* m) {
  // The stored checksum text is returned as is; nothing here computes or compares it.
  return internal::OrDefault(m).md5();
}

// tessal3.AggregatedPoint
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMean(const M* m) {
  // Returned as stored; no check against `sum` or `count`.
  return internal::OrDefault(m).mean();
}

// tessal3.ProcessInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMemUsage(const M* m) {
  // Returned as stored; the unit is the message's own.
  return internal::OrDefault(m).memusage();
}

// tessal3.AlarmAggrResponse, tessal3.AlarmPromeResponse, tessal3.AlarmPushWarnResponse,
// tessal3.AlarmResponse, tessal3.DataStoreAccessResponse,
// tessal3.DataStoreGetCurItemStatsResponse, tessal3.DataStoreMigrateResponse,
// tessal3.DataStoreResponse, tessal3.FetcherGetAllUuidsResponse,
// tessal3.FetcherGetAllUuidsStreamResponse, tessal3.FetcherGetItemTagsResponse,
// tessal3.FetcherGetItemTagsValueResponse, tessal3.FetcherGetItemsStatsResponse,
// tessal3.FetcherGetMetricsByUuidResponse, tessal3.FetcherGetTop5Response,
// tessal3.FetcherTopNResponse, tessal3.FlinkResponse, tessal3.InfluxdbResponse,
// tessal3.JudgeResponse, tessal3.ResenderResponse, tessal3.SingleResponse,
// tessal3.TransferResponse, tessal3.TransferStringResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMessage(const M* m) {
  // Reads the `message()` field accessor of the response; it does not return the message object
  // `m` points to.
  return internal::OrDefault(m).message();
}

// brisca.Head, tessal3.AlarmPromeInfo, tessal3.AlarmPushWarnRequest.PushInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMessageType(const M* m) {
  // Calls the underscored accessor `message_type()`; the listed types share only that name.
  return internal::OrDefault(m).message_type();
}

// tessal3.FetcherTopNRequest, tessal3.SingleRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMethod(const M* m) {
  // Returned as stored; a null request gives the unset value.
  return internal::OrDefault(m).method();
}

// tessal3.AggregatedPoint, tessal3.DataStoreAccessRequest, tessal3.DataStoreAccessResponse,
// tessal3.DataStoreReadRequest, tessal3.DataStoreRequest.MetricValue,
// tessal3.FetcherGetAllUuidsStreamResponse, tessal3.FetcherGetItemTagsRequest,
// tessal3.FetcherGetItemTagsResponse, tessal3.FetcherTopNRequest, tessal3.FlinkData,
// tessal3.InfluxdbRequest.MetricValue, tessal3.JudgeRequest.MetricValue, tessal3.Metric,
// tessal3.MetricTag, tessal3.MetricTagValue, tessal3.Point, tessal3.ResultRow,
// tessal3.SingleRequest, tessal3.SingleResponse, tessal3.TransferRequest.MetricValue,
// tessal3.TransferStringRequest.MetricValue
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMetric(const M* m) {
  // For the two upload value types this is text. The batch log renderers skip it when empty and
  // escape control bytes, quotes and backslashes.
  return internal::OrDefault(m).metric();
}

// tessal3.AgentPluginsResponse.Item, tessal3.MonitorItem,
// tessal3.SnmpAgentPluginsResponse.Item
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMetricName(const M* m) {
  // Returned as stored; distinct from `GetMetric`, which calls `metric()`.
  return internal::OrDefault(m).metricname();
}

// tessal3.FetcherGetItemTagsValueRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMetricTags(const M* m) {
  // Where the result is a list, an absent request gives an empty one.
  return internal::OrDefault(m).metrictags();
}

// tessal3.TransferRequest.MetricValue
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMetricType(const M* m) {
  // Of the two upload value types, only `TransferRequest.MetricValue` has this field; the text
  // renderer for `TransferStringRequest.MetricValue` writes no MetricType.
  return internal::OrDefault(m).metrictype();
}

// tessal3.ResenderRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMetricValue(const M* m) {
  // Calls `metricvalue()`, the singular accessor; distinct from `GetMetricValues`.
  return internal::OrDefault(m).metricvalue();
}

// tessal3.DataStoreRequest, tessal3.InfluxdbRequest, tessal3.JudgeRequest,
// tessal3.TransferRequest, tessal3.TransferStringRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMetricValues(const M* m) {
  // For `TransferRequest` the result is the repeated list that the `RepeatedPtrField` overload of
  // `AppendBatchLogText` takes as it is, without copying into a vector.
  return internal::OrDefault(m).metricvalues();
}

// tessal3.UuidMetrics
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMetrics(const M* m) {
  // Element references live only as long as `*m` does.
  return internal::OrDefault(m).metrics();
}

// tessal3.AggregatedPoint, tessal3.ResultRow
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMin(const M* m) {
  // As with `GetMax`, `min()` is the message's field accessor, not `std::min`.
  return internal::OrDefault(m).min();
}

// tessal3.AgentPluginsResponse.Item, tessal3.KernelLogConfResponse.KlogConf,
// tessal3.MonitorItem, tessal3.SnmpAgentPluginsResponse.Item
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetModifyTime(const M* m) {
  // Returned as stored; no clock or comparison is involved.
  return internal::OrDefault(m).modifytime();
}

// tessal3.ResenderRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetModule(const M* m) {
  // Returned as stored; a null request gives the unset value.
  return internal::OrDefault(m).module();
}

// tessal3.MonitorItemsResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMonitorItems(const M* m) {
  // Where this is a repeated field, a null response yields an empty list.
  return internal::OrDefault(m).monitoritems();
}

// tessal3.MonitorItemsResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMonitorPorts(const M* m) {
  // An absent response and one listing no ports give the same empty result.
  return internal::OrDefault(m).monitorports();
}

// tessal3.MonitorItemsResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMonitorProcesses(const M* m) {
  // An absent response and one listing no processes read alike.
  return internal::OrDefault(m).monitorprocesses();
}

// tessal3.DataStoreMigrateRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMsgs(const M* m) {
  // Where the result is a list, iterating it needs no null check of `m`.
  return internal::OrDefault(m).msgs();
}

// brisca.vorn.ZStat
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMtime(const M* m) {
  // Read independently of the other stat getters.
  return internal::OrDefault(m).mtime();
}

// brisca.vorn.ZStat
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetMzxid(const M* m) {
  // Returned as stored; nothing relates it to `czxid` or `pzxid`.
  return internal::OrDefault(m).mzxid();
}

// brisca.vorn.StoreContentRequest, tessal3.KernelLogConfResponse.KlogConf,
// tessal3.ProcessInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetName(const M* m) {
  // Listed types may declare `name` differently; `decltype(auto)` follows each accessor.
  return internal::OrDefault(m).name();
}

// brisca.vorn.CreateRequest, brisca.vorn.CreateResponse, brisca.vorn.DeleteRequest,
// brisca.vorn.GetAclRequest, brisca.vorn.GetRequest, brisca.vorn.NodeContentPair,
// brisca.vorn.SetAclRequest, brisca.vorn.SetRequest, brisca.vorn.WGetRequest,
// brisca.vorn.WatchCallback
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetNode(const M* m) {
  // Every listed type uses the same `node()` call; the result type is the one that type's accessor
  // returns.
  return internal::OrDefault(m).node();
}

// brisca.vorn.ListResponse, brisca.vorn.WListResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetNodes(const M* m) {
  // Where this is a list, an absent response gives an empty one.
  return internal::OrDefault(m).nodes();
}

// brisca.vorn.ZStat
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetNumchildren(const M* m) {
  // A null stat gives the unset value, not a count of anything.
  return internal::OrDefault(m).numchildren();
}

// tessal3.ProcessInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetOpenFileN(const M* m) {
  // Returned as stored.
  return internal::OrDefault(m).openfilen();
}

// brisca.vorn.LGetRequest, brisca.vorn.ListRequest, brisca.vorn.WListRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetPath(const M* m) {
  // Returned as stored; no path syntax is checked.
  return internal::OrDefault(m).path();
}

// brisca.HeartBeatRequest, brisca.HeartBeatResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetPayload(const M* m) {
  // Where the accessor returns a reference, none of the payload bytes are copied unless the caller
  // stores the result by value.
  return internal::OrDefault(m).payload();
}

// brisca.InternalHead
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetPeerAddr(const M* m) {
  // Returned as stored; nothing here parses or checks the address.
  return internal::OrDefault(m).peer_addr();
}

// brisca.InternalHead
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetPeerPort(const M* m) {
  // Returned as stored, with no range check.
  return internal::OrDefault(m).peer_port();
}

// brisca.vorn.GetAclResponse, brisca.vorn.SetAclRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetPermission(const M* m) {
  // Both listed types use the same `permission()` call.
  return internal::OrDefault(m).permission();
}

// tessal3.IPMITargetsResponse.Item
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetPlacement(const M* m) {
  // Returned as stored.
  return internal::OrDefault(m).placement();
}

// tessal3.KafkaRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetPoints(const M* m) {
  // Where this is a list, a null request yields an empty one.
  return internal::OrDefault(m).points();
}

// brisca.IpPortPair, brisca.vorn.NameNodeContent, brisca.vorn.WGetRequest,
// brisca.vorn.WListRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetPort(const M* m) {
  // Returned as stored; no range check is made on the port.
  return internal::OrDefault(m).port();
}

// tessal3.AgentPluginsResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetPorts(const M* m) {
  // Distinct from `GetPort`; this calls `ports()`.
  return internal::OrDefault(m).ports();
}

// tessal3.ProcessInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetProcessId(const M* m) {
  // Returned as stored; a null info gives the unset value.
  return internal::OrDefault(m).processid();
}

// tessal3.MonitorProcess
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetProcessName(const M* m) {
  // Returned as stored.
  return internal::OrDefault(m).processname();
}

// tessal3.MonitorProcess
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetProcessType(const M* m) {
  // Independent of `GetProcessName`.
  return internal::OrDefault(m).processtype();
}

// tessal3.AgentPluginsResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetProcesses(const M* m) {
  // Element references stay valid only while `*m` is unchanged.
  return internal::OrDefault(m).processes();
}

// tessal3.AlarmPromeInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetProduct(const M* m) {
  // Returned as stored.
  return internal::OrDefault(m).product();
}

// tessal3.AlarmPushWarnRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetPushinfo(const M* m) {
  // Where the field is a message, an unset one gives its type's default instance rather than a
  // null reference.
  return internal::OrDefault(m).pushinfo();
}

// brisca.vorn.ZStat
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetPzxid(const M* m) {
  // Read independently of the other stat fields.
  return internal::OrDefault(m).pzxid();
}

// tessal3.IPMITargetsResponse.Item
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetRack(const M* m) {
  // Returned as stored.
  return internal::OrDefault(m).rack();
}

// brisca.Head
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetRandomNum(const M* m) {
  // Returned as stored; nothing here generates a random value.
  return internal::OrDefault(m).random_num();
}

// brisca.HeartBeatResponse, brisca.SimpleResponse, brisca.vorn.CreateResponse,
// brisca.vorn.DeleteContentResponse, brisca.vorn.DeleteResponse, brisca.vorn.GetAclResponse,
// brisca.vorn.GetContentResponse, brisca.vorn.GetResponse, brisca.vorn.LGetResponse,
// brisca.vorn.ListResponse, brisca.vorn.SetAclResponse, brisca.vorn.SetResponse,
// brisca.vorn.StoreContentResponse, brisca.vorn.WGetResponse, brisca.vorn.WListResponse,
// brisca.vorn.WatchCallback
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetRc(const M* m) {
  // A null response gives the unset value of `rc()`, so callers that treat that value as success
  // cannot tell it from a missing response.
  return internal::OrDefault(m).rc();
}

// tessal3.FetcherTopNRequest, tessal3.SingleRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetReferentialTime(const M* m) {
  // Both listed requests use one `referentialtime()` call.
  return internal::OrDefault(m).referentialtime();
}

// tessal3.ResultRow
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetReferentialTimeValue(const M* m) {
  // Distinct from `GetReferentialTime`; this calls `referentialtimevalue()`.
  return internal::OrDefault(m).referentialtimevalue();
}

// tessal3.AlarmPromeInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetRegion(const M* m) {
  // Returned as stored.
  return internal::OrDefault(m).region();
}

// tessal3.AgentPluginsResponse.Item, tessal3.MonitorItem,
// tessal3.SnmpAgentPluginsResponse.Item
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetReportType(const M* m) {
  // Returned as stored; nothing here interprets the report type.
  return internal::OrDefault(m).reporttype();
}

// brisca.Head, brisca.vorn.NameNodeContent
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetReserved(const M* m) {
  // Both listed types share this getter, though the field may differ in type between them.
  return internal::OrDefault(m).reserved();
}

// tessal3.DataStoreReadResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetResult(const M* m) {
  // Calls `result()`; distinct from `GetResults`, which calls `results()`.
  return internal::OrDefault(m).result();
}

// tessal3.SingleResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetResults(const M* m) {
  // Where this is a list, a null response yields an empty one.
  return internal::OrDefault(m).results();
}

// tessal3.AlarmPushWarnResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetRetCode(const M* m) {
  // Same body as `GetRetcode`: both call `retcode()`, so either compiles for any message with that
  // accessor.
  return internal::OrDefault(m).retcode();
}

// tessal3.AlarmPromeInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetRetain1(const M* m) {
  // Returned as stored.
  return internal::OrDefault(m).retain1();
}

// tessal3.AlarmPromeInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetRetain2(const M* m) {
  // Independent of the other retain getters.
  return internal::OrDefault(m).retain2();
}

// tessal3.AlarmPromeInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetRetain3(const M* m) {
  // Returned as stored.
  return internal::OrDefault(m).retain3();
}

// brisca.ResponseCode
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetRetcode(const M* m) {
  // Interchangeable with `GetRetCode`; both call `retcode()`.
  return internal::OrDefault(m).retcode();
}

// tessal3.AlarmPromeInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetRuleID(const M* m) {
  // Same body as `GetRuleId`: both call `ruleid()`.
  return internal::OrDefault(m).ruleid();
}

// tessal3.AlarmAggrItem, tessal3.AlarmRequest.AlarmInfo, tessal3.FlinkData
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetRuleId(const M* m) {
  // Interchangeable with `GetRuleID`; the listed types differ only in the comment.
  return internal::OrDefault(m).ruleid();
}

// tessal3.AlarmPromeInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetRuleName(const M* m) {
  // Returned as stored.
  return internal::OrDefault(m).rulename();
}

// tessal3.IPMITargetsResponse.Item
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetSN(const M* m) {
  // Calls `sn()`; a null item gives the unset value.
  return internal::OrDefault(m).sn();
}

// tessal3.AgentPluginsResponse.Item, tessal3.MonitorItem,
// tessal3.SnmpAgentPluginsResponse.Item
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetScriptMD5(const M* m) {
  // Returned as stored; nothing here computes or checks a checksum.
  return internal::OrDefault(m).scriptmd5();
}

// tessal3.AgentPluginsResponse.Item, tessal3.MonitorItem,
// tessal3.SnmpAgentPluginsResponse.Item
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetScriptName(const M* m) {
  // Returned as stored.
  return internal::OrDefault(m).scriptname();
}

// tessal3.AgentPluginsResponse.Item, tessal3.MonitorItem,
// tessal3.SnmpAgentPluginsResponse.Item
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetScriptTimeout(const M* m) {
  // Returned as stored; the unit is the message's own.
  return internal::OrDefault(m).scripttimeout();
}

// tessal3.IPMITargetsResponse.Item
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetSecUsage(const M* m) {
  // Returned as stored.
  return internal::OrDefault(m).secusage();
}

// tessal3.FetcherTopNRequest, tessal3.SingleRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetSection(const M* m) {
  // Both listed requests use the same `section()` call.
  return internal::OrDefault(m).section();
}

// tessal3.AgentHeartbeatRequest, tessal3.AgentPluginsResponse, tessal3.AgentUpdateRequest,
// tessal3.AgentUpdateResponse, tessal3.AlarmAggrRequest, tessal3.AlarmAggrResponse,
// tessal3.AlarmPromeRequest, tessal3.AlarmPromeResponse, tessal3.AlarmPushWarnRequest,
// tessal3.AlarmPushWarnResponse, tessal3.AlarmRequest, tessal3.AlarmResponse,
// tessal3.DataStoreAccessRequest, tessal3.DataStoreAccessResponse,
// tessal3.DataStoreGetCurItemStatsRequest, tessal3.DataStoreGetCurItemStatsResponse,
// tessal3.DataStoreReadRequest, tessal3.DataStoreRequest, tessal3.DataStoreResponse,
// tessal3.FetcherGetAllUuidsRequest, tessal3.FetcherGetAllUuidsResponse,
// tessal3.FetcherGetAllUuidsStreamResponse, tessal3.FetcherGetItemTagsRequest,
// tessal3.FetcherGetItemTagsResponse, tessal3.FetcherGetItemTagsValueRequest,
// tessal3.FetcherGetItemTagsValueResponse, tessal3.FetcherGetItemsStatsRequest,
// tessal3.FetcherGetItemsStatsResponse, tessal3.FetcherGetMetricsByUuidRequest,
// tessal3.FetcherGetMetricsByUuidResponse, tessal3.FetcherGetTop5Request,
// tessal3.FetcherGetTop5Response, tessal3.FetcherTopNRequest, tessal3.FetcherTopNResponse,
// tessal3.FlinkRequest, tessal3.FlinkResponse, tessal3.HeartbeatAliveRequest,
// tessal3.IPMITargetsRequest, tessal3.IPMITargetsResponse, tessal3.InfluxdbRequest,
// tessal3.InfluxdbResponse, tessal3.JudgeRequest, tessal3.JudgeResponse,
// tessal3.KernelLogConfRequest, tessal3.KernelLogConfResponse, tessal3.MonitorItemsRequest,
// tessal3.MonitorItemsResponse, tessal3.ReportVersionRequest, tessal3.ReportVersionResponse,
// tessal3.ResenderRequest, tessal3.ResenderResponse, tessal3.SingleRequest,
// tessal3.SingleResponse, tessal3.SnmpAgentPluginsRequest, tessal3.SnmpAgentPluginsResponse,
// tessal3.TransferRequest, tessal3.TransferResponse, tessal3.TransferStringRequest,
// tessal3.TransferStringResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetSessionId(const M* m) {
  // For `TransferRequest` and `TransferStringRequest` this is text that the batch log renderers
  // write after "SessionId: " when it is not empty.
  return internal::OrDefault(m).sessionid();
}

// brisca.Head
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetSessionNo(const M* m) {
  // Calls `session_no()`, a different accessor from `sessionid()` behind `GetSessionId`.
  return internal::OrDefault(m).session_no();
}

// tessal3.KernelLogConfResponse.KlogConf
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetShortName(const M* m) {
  // Calls `shortname()`; distinct from `GetShortid`.
  return internal::OrDefault(m).shortname();
}

// brisca.vorn.DeleteContentRequest, brisca.vorn.GetContentRequest,
// brisca.vorn.StoreContentResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetShortid(const M* m) {
  // Returned as stored.
  return internal::OrDefault(m).shortid();
}

// brisca.Body
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetSimpleResponse(const M* m) {
  // Where the field is a message left unset, the result is its type's default instance.
  return internal::OrDefault(m).simple_response();
}

// tessal3.ResenderRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetSize(const M* m) {
  // Reads the message's `size()` field accessor, not the size of any container.
  return internal::OrDefault(m).size();
}

// brisca.InternalHead
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetSockAddr(const M* m) {
  // Returned as stored; not parsed.
  return internal::OrDefault(m).sock_addr();
}

// brisca.InternalHead
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetSockPort(const M* m) {
  // Returned as stored, with no range check.
  return internal::OrDefault(m).sock_port();
}

// brisca.Head
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetSourceEntity(const M* m) {
  // Returned as stored.
  return internal::OrDefault(m).source_entity();
}

// tessal3.AlarmPromeInfo, tessal3.DataStoreAccessRequest, tessal3.DataStoreReadRequest,
// tessal3.FetcherGetTop5Request, tessal3.FetcherTopNRequest, tessal3.SingleRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetStartTime(const M* m) {
  // No ordering against `GetEndTime` is checked.
  return internal::OrDefault(m).starttime();
}

// brisca.vorn.GetAclResponse, brisca.vorn.GetResponse, brisca.vorn.NodeContentPair,
// brisca.vorn.SetResponse, brisca.vorn.WGetResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetStat(const M* m) {
  // Where `stat()` is a message, the result can be passed as `&GetStat(p)` to the stat getters.
  // For a null `p`, they then read the stat type's default instance.
  return internal::OrDefault(m).stat();
}

// tessal3.ResultRow
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetStaticPeriod(const M* m) {
  // Returned as stored.
  return internal::OrDefault(m).staticperiod();
}

// tessal3.DataStoreGetCurItemStatsResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetStats(const M* m) {
  // Where this is a list, a null response gives an empty one.
  return internal::OrDefault(m).stats();
}

// tessal3.AlarmAggrInfo, tessal3.AlarmPromeInfo, tessal3.AlarmRequest.AlarmInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetStatus(const M* m) {
  // Listed types may declare `status` differently; the return type follows `M`.
  return internal::OrDefault(m).status();
}

// tessal3.AlarmPushWarnRequest.PushInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetSubject(const M* m) {
  // Returned as stored.
  return internal::OrDefault(m).subject();
}

// tessal3.AggregatedPoint, tessal3.ResultRow
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetSum(const M* m) {
  // Returned as stored; no check against `count` or `mean`.
  return internal::OrDefault(m).sum();
}

// tessal3.MetricTag, tessal3.MetricTagValue
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetTag(const M* m) {
  // Calls `tag()`; distinct from `GetTags` and `GetTagValues`.
  return internal::OrDefault(m).tag();
}

// tessal3.FetcherGetItemTagsValueResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetTagValues(const M* m) {
  // Where this is a list, a null response yields an empty one.
  return internal::OrDefault(m).tagvalues();
}

// tessal3.AggregatedPoint, tessal3.AlarmAggrItem, tessal3.AlarmRequest.AlarmInfo,
// tessal3.DataStoreAccessRequest, tessal3.DataStoreAccessResponse,
// tessal3.DataStoreRequest.MetricValue, tessal3.DataStoreSingleCurItemStats,
// tessal3.FetcherGetItemTagsResponse, tessal3.FlinkData, tessal3.InfluxdbRequest.MetricValue,
// tessal3.JudgeRequest.MetricValue, tessal3.MonitorEntity, tessal3.Point, tessal3.ResultRow,
// tessal3.SingleRequest, tessal3.SingleResponse, tessal3.TransferRequest.MetricValue,
// tessal3.TransferStringRequest.MetricValue
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetTags(const M* m) {
  // For the two upload value types this is text that the batch log renderers leave out when empty.
  return internal::OrDefault(m).tags();
}

// tessal3.AgentUpdateResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetTarball(const M* m) {
  // Where the accessor returns a reference, no copy of the contents is made unless the caller
  // stores the result by value.
  return internal::OrDefault(m).tarball();
}

// brisca.Head
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetTargetIp(const M* m) {
  // Returned as stored; not parsed as an address.
  return internal::OrDefault(m).target_ip();
}

// brisca.Head
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetTargetPort(const M* m) {
  // Returned as stored, with no range check.
  return internal::OrDefault(m).target_port();
}

// tessal3.AlarmAggrItem, tessal3.AlarmRequest.AlarmInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetThresholdCompare(const M* m) {
  // Returned as stored; nothing here applies the comparison.
  return internal::OrDefault(m).thresholdcompare();
}

// tessal3.AlarmAggrItem, tessal3.AlarmRequest.AlarmInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetThresholdValue(const M* m) {
  // Read independently of `GetThresholdCompare`.
  return internal::OrDefault(m).thresholdvalue();
}

// tessal3.DataStoreSingleCurItemStats
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetTime(const M* m) {
  // Returned as stored.
  return internal::OrDefault(m).time();
}

// tessal3.HeartbeatAliveRequest, tessal3.HeartbeatAliveResponse,
// tessal3.KernelLogConfRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetTimeStamp(const M* m) {
  // Same body as `GetTimestamp`: both call `timestamp()`, so either compiles for any message with
  // that accessor.
  return internal::OrDefault(m).timestamp();
}

// tessal3.AggregatedPoint, tessal3.AlarmAggrInfo, tessal3.AlarmRequest.AlarmInfo,
// tessal3.DataStoreRequest.MetricValue, tessal3.FlinkData,
// tessal3.InfluxdbRequest.MetricValue, tessal3.JudgeRequest.MetricValue, tessal3.Point,
// tessal3.TransferRequest.MetricValue, tessal3.TransferStringRequest.MetricValue
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetTimestamp(const M* m) {
  // For the two upload value types this is a number that the batch log writes after "Timestamp: "
  // only when it is nonzero.
  return internal::OrDefault(m).timestamp();
}

// brisca.Head
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetTintFlag(const M* m) {
  // Returned as stored.
  return internal::OrDefault(m).tint_flag();
}

// tessal3.TransferRequest, tessal3.TransferStringRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetToken(const M* m) {
  // Returns the token text unmasked. Only its length reaches the batch log, which writes that many
  // asterisks.
  return internal::OrDefault(m).token();
}

// tessal3.FetcherGetTop5Response
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetTop5Infos(const M* m) {
  // Where this is a list, a null response gives an empty one.
  return internal::OrDefault(m).top5infos();
}

// tessal3.TopInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetTopInfo(const M* m) {
  // Where the field is a message left unset, the result is its type's default instance.
  return internal::OrDefault(m).topinfo();
}

// tessal3.FetcherTopNRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetTopN(const M* m) {
  // Returned as stored; no bound is applied.
  return internal::OrDefault(m).topn();
}

// tessal3.AlarmAggrResponse, tessal3.AlarmPromeResponse, tessal3.AlarmResponse,
// tessal3.DataStoreResponse, tessal3.FlinkResponse, tessal3.InfluxdbResponse,
// tessal3.JudgeResponse, tessal3.TransferResponse, tessal3.TransferStringResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetTotal(const M* m) {
  // A zero result may also mean `m` was null.
  return internal::OrDefault(m).total();
}

// brisca.IpAddress, tessal3.FlinkData
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetType(const M* m) {
  // Both listed types use one `type()` call; their field types may differ.
  return internal::OrDefault(m).type();
}

// tessal3.AlarmPromeInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetUUID(const M* m) {
  // Same body as `GetUuid`: both call `uuid()`.
  return internal::OrDefault(m).uuid();
}

// tessal3.AlarmAggrInfo, tessal3.AlarmRequest.AlarmInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetUpgradeCounts(const M* m) {
  // Returned as stored.
  return internal::OrDefault(m).upgradecounts();
}

// tessal3.IPMITargetsResponse.Item
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetUsage(const M* m) {
  // Returned as stored.
  return internal::OrDefault(m).usage();
}

// tessal3.ProcessInfo
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetUser(const M* m) {
  // Returned as stored.
  return internal::OrDefault(m).user();
}

// tessal3.DataStoreAccessRequest, tessal3.DataStoreAccessResponse,
// tessal3.DataStoreGetCurItemStatsRequest, tessal3.DataStoreGetCurItemStatsResponse,
// tessal3.DataStoreReadRequest, tessal3.DataStoreSingleCurItemStats, tessal3.MetricTag,
// tessal3.MetricTagValue, tessal3.MonitorEntity, tessal3.SingleRequest,
// tessal3.SingleResponse, tessal3.UuidMetrics
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetUuid(const M* m) {
  // Interchangeable with `GetUUID`; the listed types differ only in the comment.
  return internal::OrDefault(m).uuid();
}

// tessal3.FetcherGetMetricsByUuidResponse
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetUuidMetricList(const M* m) {
  // Element references live only as long as `*m`.
  return internal::OrDefault(m).uuidmetriclist();
}

// tessal3.FetcherGetAllUuidsResponse, tessal3.FetcherGetAllUuidsStreamResponse,
// tessal3.FetcherGetMetricsByUuidRequest, tessal3.FetcherGetTop5Request
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetUuids(const M* m) {
  // Where this is a list, a null message yields an empty one.
  return internal::OrDefault(m).uuids();
}

// tessal3.AlarmAggrItem, tessal3.AlarmRequest.AlarmInfo,
// tessal3.DataStoreAccessResponse.Value, tessal3.DataStoreMigrateMsg,
// tessal3.DataStoreRequest.MetricValue, tessal3.DataStoreSingleCurItemStats,
// tessal3.FlinkData, tessal3.InfluxdbRequest.MetricValue, tessal3.JudgeRequest.MetricValue,
// tessal3.Point, tessal3.TransferRequest.MetricValue,
// tessal3.TransferStringRequest.MetricValue
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetValue(const M* m) {
  // The type follows `M`. For `TransferRequest.MetricValue` it is a floating-point number, written
  // by the batch log unless all its bits are zero, so -0 appears. For
  // `TransferStringRequest.MetricValue` it is text, left out when empty.
  return internal::OrDefault(m).value();
}

// tessal3.DataStoreAccessResponse, tessal3.MetricTagValue, tessal3.ResultRow,
// tessal3.TagsValues
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetValues(const M* m) {
  // Calls `values()`; distinct from `GetValue`.
  return internal::OrDefault(m).values();
}

// brisca.Head, brisca.vorn.DeleteRequest, brisca.vorn.SetRequest, brisca.vorn.ZStat,
// tessal3.AgentUpdateResponse, tessal3.ReportVersionRequest
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetVersion(const M* m) {
  // Listed types may declare `version` with different types; `decltype(auto)` follows each.
  return internal::OrDefault(m).version();
}

// brisca.Head
template <std::derived_from<google::protobuf::Message> M>
decltype(auto) GetWorkerIndex(const M* m) {
  // Returned as stored; a null head gives the unset value.
  return internal::OrDefault(m).worker_index();
}

}  // namespace message::tessal3

/*
 * Validates and builds the record an instance publishes, and renders existing node data through
 * the agent's own decoder so the tool shows exactly what the agent would dial. The Check functions
 * inspect the text's shape only.
 */
#include "tools/nsrecord/record.h"

#include "common/base/number.h"
#include "quillon/utils/nameservice/name_node_content.h"
#include "vorn/vorn.55000.56000.pb.h"

namespace tools::nsrecord {

common::Result<std::string> EncodeRecord(std::string_view ip, std::string_view port) {
  if (ip.empty()) return common::Error("the ip is empty");
  for (unsigned char c : ip) {
    // Refuses every byte up to space, and DEL; bytes above 0x7f pass.
    if (c <= ' ' || c == 0x7f) return common::Error("the ip holds a blank or a control character");
    if (c == ':')
      return common::Error(
          "the ip holds a ':' (the agent dials \"<ip>:<port>\"; give an IPv4 address or a host "
          "name)");
  }
  auto p = common::ParseUint64(port);
  // Zero, ports above 65535 and text ParseUint64 refuses fail, so the cast below never truncates.
  if (!p || *p == 0 || *p > 65535) return common::Error("the port is not a number from 1 to 65535");
  brisca::vorn::NameNodeContent record;
  record.set_ip(std::string(ip));
  record.set_port(static_cast<uint32_t>(*p));
  std::string data;
  if (!record.SerializeToString(&data)) return common::Error("the record cannot be encoded");
  return data;
}

common::Result<std::string> DescribeRecord(std::string_view data) {
  auto node = quillon::nameservice::DecodeNameNodeContent(data);
  if (!node.ok()) return node.error();
  return node->GetIp() + ":" + std::to_string(node->GetPort());
}

common::Error CheckServicePath(std::string_view path) {
  // "/a" passes; "/", "a/b", "/a/" and "/a//b" are refused.
  if (path.size() < 2 || path.front() != '/' || path.back() == '/' ||
      path.find("//") != std::string_view::npos)
    return common::Error("the service path must look like /a/b (no closing '/', no empty step)");
  return {};
}

common::Error CheckInstanceName(std::string_view name) {
  if (name.empty() || name.find('/') != std::string_view::npos)
    return common::Error("the instance name must be one path step (not empty, no '/')");
  return {};
}

}  // namespace tools::nsrecord

// The service-instance record as the agent reads it from ZooKeeper: the data
// of one child node under a service's path, a `brisca.vorn.NameNodeContent`
// in the Protocol Buffers wire format whose field 1 (`ip`) and field 10
// (`port`) say where the instance listens. The agent dials "<ip>:<port>".
//
// Pure functions of their arguments: safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "common/base/error.h"

namespace tools::nsrecord {

// The record for an instance at `ip`:`port`. Refused: an empty `ip`, one
// with a blank, a control character or a ':' (the agent joins ip and port
// with a ':', so an IPv6 literal cannot be dialled), and a port that is not
// a decimal number from 1 to 65535.
common::Result<std::string> EncodeRecord(std::string_view ip, std::string_view port);

// What the agent makes of node data: "<ip>:<port>", or the reason it skips
// the node.
common::Result<std::string> DescribeRecord(std::string_view data);

// Refusals of a service path ("/a/b", no closing "/", no empty step) and of
// an instance name (one path step: not empty, no "/").
common::Error CheckServicePath(std::string_view path);
common::Error CheckInstanceName(std::string_view name);

}  // namespace tools::nsrecord

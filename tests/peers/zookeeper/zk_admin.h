// The tests' writer of ZooKeeper nodes, for setting up what the client under
// test reads: the administrative session that the record tool uses (creates
// with binary data or with no data at all, data changes, deletes). Tests give
// it "127.0.0.1:<port>" of their own server only.
#pragma once

#include "tools/nsrecord/zk_admin.h"

namespace peers {

using ZkAdmin = tools::nsrecord::ZkAdmin;

}  // namespace peers

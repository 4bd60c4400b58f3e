// The entries of the name service: the first fetch of every short name at
// start-up and the periodic refresh.
//
// `name_lst` maps each short name to its ZooKeeper path. `InitNameService`
// fetches the names one after the other with change watches, on the caller's
// thread; while the addresses of `zk_server` resolve but no server lets a
// session be made, it waits without limit. Any other failure of a name is
// logged and the next name follows, the failed one left without instances.
// `InitListNameService` re-reads every name without watch and without
// waiting; a failure is logged and leaves the name as it was. Both fill the
// process-wide container and may run on different threads at once.
#pragma once

#include <map>
#include <string>

namespace quillon::nameservice {

using NameList = std::map<std::string, std::string>;

void InitNameService(const std::string& zk_server, const NameList& name_lst);
void InitListNameService(const std::string& zk_server, const NameList& name_lst);

}  // namespace quillon::nameservice

// agent-nsrecord: registers, lists and removes the service-instance records
// in ZooKeeper through which agents find their transfer and heartbeat
// services. ZooKeeper's own shell stores node data as text and cannot write
// the binary record; this tool writes it with the protocol's own encoding and
// reads it back with the agent's own decoder.
#include <iostream>
#include <string>
#include <vector>

#include "tools/nsrecord/record.h"
#include "tools/nsrecord/zk_admin.h"

namespace {

namespace ns = tools::nsrecord;

constexpr const char* kUsage =
    "Usage: agent-nsrecord <command> <zk> <service path> [...]\n"
    "Writes and reads the service-instance records through which agents find\n"
    "their transfer and heartbeat services.\n"
    "\n"
    "  add <zk> <service path> <instance> <ip> <port>\n"
    "        create the node <service path>/<instance> holding the record of an\n"
    "        instance at <ip>:<port> (missing nodes of the service path are\n"
    "        created without data); an existing node is left as it is\n"
    "  list <zk> <service path>\n"
    "        print each instance node with the address the agent reads from it\n"
    "  remove <zk> <service path> <instance>\n"
    "        delete the node <service path>/<instance>\n"
    "  -h    print this text\n"
    "\n"
    "<zk> takes the form of the agent's \"zk\" setting: host:port items joined\n"
    "by \",\", tried in turn. Nodes are created persistent and open to everyone.\n"
    "Exit status: 0 done, 1 refused by ZooKeeper or no server reached,\n"
    "2 bad arguments.\n";

// Prints the reason and the whole usage text to stderr; returns 2, the status kUsage gives for bad
// arguments.
int usageError(const std::string& why) {
  std::cerr << "agent-nsrecord: " << why << "\n\n" << kUsage;
  return 2;
}

// Returns 1, the status for a ZooKeeper refusal or no server reached, after printing the operation
// and the error's message.
int failed(const std::string& what, const common::Error& err) {
  std::cerr << "agent-nsrecord: " << what << ": " << err.message() << "\n";
  return 1;
}

// main guarantees a holds exactly zk, path, instance, ip and port; all of them are checked before
// any ZooKeeper call, so bad input exits with 2.
int add(const std::vector<std::string>& a) {
  const std::string &zk = a[0], &path = a[1], &name = a[2];
  if (common::Error e = ns::CheckServicePath(path); !e.ok()) return usageError(e.message());
  if (common::Error e = ns::CheckInstanceName(name); !e.ok()) return usageError(e.message());
  auto record = ns::EncodeRecord(a[3], a[4]);
  if (!record.ok()) return usageError(record.error().message());
  ns::ZkAdmin admin(zk);
  // Creates missing ancestors without data, accepting ones that exist; an existing instance node
  // makes Create fail, leaving it as it is, with status 1.
  if (common::Error e = admin.CreateAll(path); !e.ok()) return failed("create " + path, e);
  const std::string node = path + "/" + name;
  if (common::Error e = admin.Create(node, *record); !e.ok()) return failed("create " + node, e);
  // Echoes node and address on success.
  std::cout << node << " " << a[3] << ":" << a[4] << "\n";
  return 0;
}

int list(const std::vector<std::string>& a) {
  const std::string &zk = a[0], &path = a[1];
  if (common::Error e = ns::CheckServicePath(path); !e.ok()) return usageError(e.message());
  ns::ZkAdmin admin(zk);
  auto children = admin.Children(path);
  if (!children.ok()) return failed("list " + path, children.error());
  // An unreadable child stops the listing with status 1, after the lines already printed.
  for (const std::string& child : *children) {
    auto data = admin.Data(path + "/" + child);
    if (!data.ok()) return failed("read " + path + "/" + child, data.error());
    auto addr = ns::DescribeRecord(*data);
    // A record the agent would skip is listed with the reason and leaves the status at 0.
    if (addr.ok()) {
      std::cout << child << " " << *addr << "\n";
    } else {
      std::cout << child << " skipped by the agent: " << addr.error().message() << "\n";
    }
  }
  return 0;
}

int remove(const std::vector<std::string>& a) {
  const std::string &zk = a[0], &path = a[1], &name = a[2];
  if (common::Error e = ns::CheckServicePath(path); !e.ok()) return usageError(e.message());
  if (common::Error e = ns::CheckInstanceName(name); !e.ok()) return usageError(e.message());
  ns::ZkAdmin admin(zk);
  const std::string node = path + "/" + name;
  // Version -1 removes the node whatever its version; a failure such as a missing node gives
  // status 1.
  if (common::Error e = admin.Delete(node); !e.ok()) return failed("remove " + node, e);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Skips argv[0] when present; with argc 0 the list is empty and "no command given" follows.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  if (args.empty()) return usageError("no command given");
  const std::string cmd = args.front();
  // Help is honoured only as the first argument and goes to stdout with status 0.
  if (cmd == "-h" || cmd == "--help" || cmd == "help") {
    std::cout << kUsage;
    return 0;
  }
  std::vector<std::string> rest(args.begin() + 1, args.end());
  struct Command {
    const char* name;
    size_t operands;
    int (*run)(const std::vector<std::string>&);
  };
  // Operand counts include <zk>, so add takes five.
  static const Command kCommands[] = {{"add", 5, add}, {"list", 2, list}, {"remove", 3, remove}};
  for (const Command& c : kCommands) {
    if (cmd != c.name) continue;
    // Counts are checked before run, so the commands index a freely; "list host" prints "list
    // takes 2 operands, not 1".
    if (rest.size() != c.operands)
      return usageError(cmd + " takes " + std::to_string(c.operands) + " operands, not " +
                        std::to_string(rest.size()));
    return c.run(rest);
  }
  // Reached only when no table entry names cmd.
  return usageError("unknown command \"" + cmd + "\"");
}

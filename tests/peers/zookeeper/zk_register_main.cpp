// zk_register: writes one service-instance record into ZooKeeper, for
// demonstrations and black-box tests.
//
//   zk_register <zk host:port> <service path> <child name> <ip> <port>
//
// Creates the service path when missing and the child node whose data is the
// instance record (ip, port) in its binary form. Exits 0 on success, 1 with
// the error on standard error otherwise.
#include <iostream>
#include <string>

#include "common/base/number.h"
#include "peers/zookeeper/zk_admin.h"
#include "vorn/vorn.55000.56000.pb.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::cerr << "usage: zk_register <zk host:port> <service path> <child name> <ip> <port>\n";
    return 2;
  }
  auto port = common::ParseUint64(argv[5]);
  if (!port || *port == 0 || *port > 65535) {
    std::cerr << "zk_register: bad port\n";
    return 2;
  }
  brisca::vorn::NameNodeContent record;
  record.set_ip(argv[4]);
  record.set_port(static_cast<uint32_t>(*port));
  std::string data;
  record.SerializeToString(&data);

  peers::ZkAdmin admin(argv[1]);
  std::string path = argv[2];
  if (common::Error err = admin.CreateAll(path); !err.ok()) {
    std::cerr << "zk_register: " << err.message() << "\n";
    return 1;
  }
  if (common::Error err = admin.Create(path + "/" + argv[3], data); !err.ok()) {
    std::cerr << "zk_register: " << err.message() << "\n";
    return 1;
  }
  return 0;
}

// A test fixture with one real ZooKeeper server for the whole suite: started
// before the suite's first test, killed after its last. A server that did not
// start fails every test of the suite with its error.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "common/base/error.h"
#include "peers/zookeeper/zookeeper_server.h"

namespace peers {

class ZooKeeperSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new ZooKeeperServer();
    startError_ = new common::Error(server_->Start());
  }
  static void TearDownTestSuite() {
    delete server_;
    delete startError_;
    server_ = nullptr;
    startError_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE((*startError_).ok()) << startError_->message(); }

  static ZooKeeperServer& server() { return *server_; }
  static std::string addr() { return server_->address(); }

 private:
  static inline ZooKeeperServer* server_ = nullptr;
  static inline common::Error* startError_ = nullptr;
};

}  // namespace peers

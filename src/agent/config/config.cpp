/*
 * Defines the single, never-deleted configuration Store, plus the whole-record copy, whole-record
 * replacement and config-path accessors built on Read and Write.
 */
#include "agent/config/config.h"

namespace agent::config {

namespace detail {
Store& store() {
  static Store& s = *new Store;
  return s;
}
}  // namespace detail

GlobalConfig Get() {
  return Read([](const GlobalConfig& c) { return c; });
}

void Replace(GlobalConfig c) {
  Write([&](GlobalConfig& cur) { cur = std::move(c); });
}

std::string ConfigFile() {
  auto& s = detail::store();
  common::ReaderLock lock(s.mu);
  return s.configFile;
}

}  // namespace agent::config

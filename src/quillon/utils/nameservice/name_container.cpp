/*
 * Keeps two maps under one reader-writer lock: for each short name, a list of instance paths, and
 * for each path, its decoded record. SetNameBatch takes the lock exclusively, while GetName,
 * GetNameBatch and String take it shared. The free functions at the end reach the single
 * process-wide container.
 */
#include "quillon/utils/nameservice/name_container.h"

#include "common/base/random.h"
#include "quillon/log/log.h"

namespace quillon::nameservice {

void NameContainer::SetNameBatch(const std::string& shortName,
                                 const std::vector<std::string>& fullNames,
                                 const std::vector<NameNodeContent>& nameNodes) {
  common::WriterLock lock(mu_);
  // operator[] creates the entry for a new name, so even an empty batch leaves one; GetName then
  // reports the second error rather than the first.
  auto& list = MapNameValues[shortName];
  list.clear();
  if (fullNames.empty() || nameNodes.empty()) return;
  // Paths and records are paired by index up to the shorter vector, so 3 paths and 2 records store
  // 2.
  size_t n = std::min(fullNames.size(), nameNodes.size());
  for (size_t i = 0; i < n; ++i) {
    MapNNC[fullNames[i]] = nameNodes[i];
    list.push_back(fullNames[i]);
  }
}

common::Result<Instance> NameContainer::GetName(const std::string& shortName) const {
  common::ReaderLock lock(mu_);
  auto it = MapNameValues.find(shortName);
  if (it == MapNameValues.end()) return common::Error("shortname to zk node empty");
  if (it->second.empty()) return common::Error("shortname length to zk node empty");
  const std::string& path = it->second[common::RandInt(static_cast<int64_t>(it->second.size()))];
  // at() finds the path because SetNameBatch stores each listed path's record before listing it,
  // and no record is ever erased.
  const NameNodeContent& node = MapNNC.at(path);
  return Instance{node.GetIp(), static_cast<int64_t>(node.GetPort())};
}

common::Result<std::vector<NameNodeContent>> NameContainer::GetNameBatch(
    const std::string& shortName) const {
  common::ReaderLock lock(mu_);
  auto it = MapNameValues.find(shortName);
  if (it == MapNameValues.end()) return common::Error("shortname to zk node empty");
  if (it->second.empty()) return common::Error("shortname length to zk node empty");
  std::vector<NameNodeContent> out;
  out.reserve(it->second.size());
  for (const auto& path : it->second) {
    const NameNodeContent& n = MapNNC.at(path);
    // An absent ip or port is copied as a present "" or 0, while reserved keeps its optional
    // state.
    out.push_back(NameNodeContent{n.GetIp(), n.GetPort(), n.reserved});
  }
  return out;
}

std::string NameContainer::String() const {
  common::ReaderLock lock(mu_);
  std::string out = "{";
  bool first = true;
  // The std::map walk gives names in sorted order, each shown as path=ip:port entries.
  for (const auto& [name, paths] : MapNameValues) {
    if (!first) out += " ";
    first = false;
    out += name + ":[";
    for (size_t i = 0; i < paths.size(); ++i) {
      const NameNodeContent& n = MapNNC.at(paths[i]);
      if (i) out += " ";
      out += paths[i] + "=" + n.GetIp() + ":" + std::to_string(n.GetPort());
    }
    out += "]";
  }
  return out + "}";
}

NameContainer& nameContainer() {
  // The container is allocated and never deleted, so threads still running while the process exits
  // find it alive.
  static NameContainer& c = *new NameContainer;
  return c;
}

std::optional<Instance> GetInstance(const std::string& shortname) {
  auto r = nameContainer().GetName(shortname);
  if (!r.ok()) {
    // Only the message is logged; the caller sees nothing but an empty optional.
    quillon::log::ERROR(r.error().message());
    return std::nullopt;
  }
  return *r;
}

common::Result<std::vector<NameNodeContent>> GetAllInstance(const std::string& shortname) {
  return nameContainer().GetNameBatch(shortname);
}

}  // namespace quillon::nameservice

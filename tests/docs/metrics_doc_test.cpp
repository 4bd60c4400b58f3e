// docs/metrics.md against the code it describes: it names (as `name`) every
// metric of the catalogue, every other metric name that the agent's sources
// send, and every family that "/api/metrics" can expose; and every sys.host /
// sys_host name it lists still exists. A metric or family added to the code
// without its line in the reference fails here.
#include <gtest/gtest.h>
#include <prometheus/metric_family.h>
#include <prometheus/registry.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "agent/define/gauges.h"
#include "agent/define/metric.h"
#include "agent/funcs/mem_metrics.h"
#include "agent/grpc/delivery_counters.h"
#include "agent/http/message.h"
#include "agent/http/metrics.h"

namespace {

namespace fs = std::filesystem;

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

const std::string& doc() {
  static const std::string& text = *new std::string(readFile(AGENT_SOURCE_DIR "/docs/metrics.md"));
  return text;
}

// Every `...` of the reference that matches `pattern`.
std::set<std::string> quoted(const std::regex& pattern) {
  std::set<std::string> out;
  static const std::regex code("`([^`]+)`");
  const std::string& d = doc();
  for (auto it = std::sregex_iterator(d.begin(), d.end(), code); it != std::sregex_iterator();
       ++it) {
    std::string name = (*it)[1];
    if (std::regex_match(name, pattern)) out.insert(name);
  }
  return out;
}

// The catalogue's names and every "sys.host..." text in the agent's sources
// (the collectors that name their values in place, the plug-in run).
std::set<std::string> metricNames() {
  std::set<std::string> out;
  for (const auto& [group, list] : agent::define::MetricOverview()) {
    if (!list) continue;
    for (const auto& m : *list) out.insert(std::string(m.Name));
  }
  static const std::regex literal("\"(sys\\.host\\.[a-z0-9_.]+)\"");
  for (const auto& e : fs::recursive_directory_iterator(AGENT_SOURCE_DIR "/src/agent")) {
    const std::string ext = e.path().extension().string();
    if (!e.is_regular_file() || (ext != ".cpp" && ext != ".h")) continue;
    const std::string text = readFile(e.path());
    for (auto it = std::sregex_iterator(text.begin(), text.end(), literal);
         it != std::sregex_iterator(); ++it) {
      out.insert((*it)[1]);
    }
  }
  return out;
}

// Every family the exposition can show: the agent's registrations are made
// as it makes them (start-up, the route table, the memory collector's first
// run); each registered family is given a series, as its collector would,
// and one scrape is served, so that the registry's own listing and the
// exposition's families (the process families among them) hold them all.
std::set<std::string> familyNames() {
  namespace d = agent::define;
  EXPECT_TRUE(agent::http::RegisterExposedGauges().ok());
  std::vector<agent::http::Route> routes = agent::http::StatsRoutes();
  (void)agent::funcs::MemMetrics();
  for (d::GaugeFamily* g : d::AllGauges()) {
    if (!g->Registered()) continue;
    if (g->LabelCount() == 1) g->Set({"doc"}, 0);
    if (g->LabelCount() == 2) g->Set({"doc", "doc"}, 0);
  }
  agent::rpc::TransferConnCreateNums.Set("doc", 0);
  agent::rpc::HbsConnCreateNums.Set("doc", 0);
  for (const auto& r : routes) {
    if (r.path != "/api/metrics") continue;
    agent::http::Request req;
    req.method = "GET";
    req.path = r.path;
    agent::http::Response res;
    r.handler(req, res);
  }

  std::set<std::string> out;
  for (const auto& f : d::MetricsRegistry().Collect()) out.insert(f.name);
  static const std::regex type("^# TYPE ([a-zA-Z_:][a-zA-Z0-9_:]*) ");
  std::istringstream text(agent::http::ExpositionText());
  for (std::string line; std::getline(text, line);) {
    std::smatch m;
    if (std::regex_search(line, m, type)) out.insert(m[1]);
  }
  return out;
}

TEST(MetricsDocTest, NamesEveryMetricTheAgentSends) {
  const std::set<std::string> names = metricNames();
  ASSERT_GT(names.size(), 60u);
  const std::set<std::string> listed = quoted(std::regex(R"(sys\.host\.[a-z0-9_.]+)"));
  for (const auto& n : names) EXPECT_TRUE(listed.count(n)) << "docs/metrics.md lacks `" << n << "`";
  for (const auto& n : listed)
    EXPECT_TRUE(names.count(n)) << "docs/metrics.md lists `" << n << "`, which no code sends";
}

TEST(MetricsDocTest, NamesEveryExposedFamily) {
  const std::set<std::string> families = familyNames();
  ASSERT_GT(families.size(), 40u);
  const std::set<std::string> listed = quoted(std::regex(R"([a-z][a-zA-Z0-9_]*)"));
  for (const auto& f : families)
    EXPECT_TRUE(listed.count(f)) << "docs/metrics.md lacks the family `" << f << "`";
  for (const auto& n : quoted(std::regex(R"(sys_host_[a-zA-Z0-9_]+)")))
    EXPECT_TRUE(families.count(n)) << "docs/metrics.md lists `" << n << "`, which is never exposed";
}

}  // namespace

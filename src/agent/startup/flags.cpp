/*
 * Works out the default configuration path from the program path and parses the command-line flags
 * into Options, with the matching usage text. DefaultConfigPath takes the grandparent of the
 * program's path and makes it absolute. ParseFlags walks the arguments left to right, splits
 * "name=value", takes the next argument as the value of -c or -d, and returns at the first help
 * flag or error.
 */
#include <unistd.h>

#include <climits>
#include <filesystem>

#include "agent/startup/startup.h"

namespace agent::startup {

namespace {

// The directory part of a path, cleaned, as a shell user expects: "agent"
// gives ".", "/usr/bin/agent" gives "/usr/bin".
std::string dirOf(const std::string& p) {
  std::filesystem::path path(p);
  std::string parent = path.parent_path().lexically_normal().string();
  // A bare name such as "agent" has an empty parent, which becomes ".".
  if (parent.empty()) return ".";
  while (parent.size() > 1 && parent.back() == '/') parent.pop_back();
  return parent;
}

bool parseBool(const std::string& s, bool* out) {
  // Only these six spellings per value are accepted; "yes" returns false and leaves *out
  // untouched.
  static const char* t[] = {"1", "t", "T", "TRUE", "true", "True"};
  static const char* f[] = {"0", "f", "F", "FALSE", "false", "False"};
  for (auto* x : t)
    if (s == x) return *out = true, true;
  for (auto* x : f)
    if (s == x) return *out = false, true;
  return false;
}

}  // namespace

std::string DefaultConfigPath(const std::string& argv0) {
  // Example: "/opt/agent/bin/agent" gives "/opt/agent/bin", then "/opt/agent". "agent" gives "."
  // twice, so the path is built on the working directory.
  std::string dir = dirOf(dirOf(argv0));
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(dir, ec);
  if (ec) return "etc/cfg.json";
  std::string s = abs.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  // For the root, clearing s gives "/etc/cfg.json" instead of "//etc/cfg.json".
  if (s == "/") s.clear();
  return s + "/etc/cfg.json";
}

ParseResult ParseFlags(const std::vector<std::string>& args, const std::string& defaultConfig) {
  ParseResult r;
  r.options.c = defaultConfig;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // A lone "-" or the first argument not starting with '-' ends parsing; it and the arguments
    // after it are not looked at.
    if (a.size() < 2 || a[0] != '-') break;
    size_t dashes = (a[1] == '-') ? 2 : 1;
    if (dashes == 2 && a.size() == 2) break;  // "--" ends the flags
    std::string name = a.substr(dashes);
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      r.outcome = ParseOutcome::kError;
      r.error = "bad flag syntax: " + a;
      return r;
    }
    std::string value;
    bool hasValue = false;
    // The first '=' splits, so "-c=a=b" sets c to "a=b".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
      hasValue = true;
    }
    if (name == "h" || name == "help") {
      r.outcome = ParseOutcome::kHelp;
      return r;
    }
    // Bool flags never take the next argument: "-v false" sets v to true, and "false" then ends
    // parsing.
    if (name == "v" || name == "u") {
      bool b = true;
      if (hasValue && !parseBool(value, &b)) {
        r.outcome = ParseOutcome::kError;
        r.error = "invalid boolean value \"" + value + "\" for -" + name + ": parse error";
        return r;
      }
      (name == "v" ? r.options.v : r.options.u) = b;
      continue;
    }
    if (name == "c" || name == "d") {
      if (!hasValue) {
        if (i + 1 >= args.size()) {
          r.outcome = ParseOutcome::kError;
          r.error = "flag needs an argument: -" + name;
          return r;
        }
        // The next argument is taken whatever it holds, so "-c -v" sets c to "-v".
        value = args[++i];
      }
      (name == "c" ? r.options.c : r.options.d) = value;
      continue;
    }
    r.outcome = ParseOutcome::kError;
    r.error = "flag provided but not defined: -" + name;
    return r;
  }
  return r;
}

std::string Usage(const std::string& program, const std::string& defaultConfig) {
  std::string u = "Usage of " + program + ":\n";
  u += "  -c string\n    \tconfiguration file, json format (default \"" + defaultConfig + "\")\n";
  u += "  -d string\n    \tpost data\n";
  u += "  -u\tupload data\n";
  u += "  -v\tshow version\n";
  return u;
}

}  // namespace agent::startup

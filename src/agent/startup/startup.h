// The pieces of the program's start-up that can be tested on their own: the
// command line, the default configuration path, the proxy lines, the start
// stamp and the signal wait. main.cpp strings them together in order.
#pragma once

#include <string>
#include <vector>

#include "agent/startup/version.h"
#include "common/base/error.h"

namespace agent::startup {

struct Options {
  std::string c;   // -c: configuration file
  bool v = false;  // -v: show version
  bool u = false;  // -u: upload data
  std::string d;   // -d: post data
};

enum class ParseOutcome { kRun, kHelp, kError };

struct ParseResult {
  ParseOutcome outcome = ParseOutcome::kRun;
  Options options;
  std::string error;  // the error line for kError ("flag provided but not defined: -x")
};

// The default of -c: the parent of the directory holding the program as it
// was started (argv[0]), made absolute, followed by "/etc/cfg.json";
// "etc/cfg.json" when it cannot be made absolute.
std::string DefaultConfigPath(const std::string& argv0);

// Parses the arguments after the program name: "-x" and "--x", "-c=v" and
// "-c v", bool flags as "-v" or "-v=true"; parsing stops at the first
// non-flag argument or "--".
ParseResult ParseFlags(const std::vector<std::string>& args, const std::string& defaultConfig);

// The usage text, as written on standard error for -h and for bad flags.
std::string Usage(const std::string& program, const std::string& defaultConfig);

// A proxy setting with any user name and password masked.
std::string MaskProxy(const std::string& value);

// The start stamp line "agent start time: <time> m=+<seconds>\n".
std::string StartStampLine();

// Appends the start stamp to <logdir>/fatal.log (see catchFatalInfo).
void catchFatalInfo(const std::string& logdir);

// Starts taking SIGINT, SIGTERM and SIGQUIT; until then they keep their
// default effect.
void InstallSignalWait();
// Waits for the first of those signals and returns its number.
int WaitSignal();
// Waits for the first termination signal and writes the two stop lines.
bool stop();

}  // namespace agent::startup

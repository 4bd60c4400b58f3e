// The shell-command reader of the collectors.
//
// `getCmdOutBytes` runs one command text through "sh" "-c" under the timed
// runner with a limit of 3 s and gives what the command wrote on standard
// output (standard error is discarded). Any failure, a non-zero exit status
// included, is logged and gives an error with no output. Thread-safe.
//
// The command text goes to the shell as it is: callers that build it from
// outside data quote that data first.
#pragma once

#include <string>

#include "common/base/error.h"

namespace agent::sys {

common::Result<std::string> getCmdOutBytes(const std::string& cmdStr);

}  // namespace agent::sys

// Quoting of outside text for a shell command line.
//
// `ShellQuote` gives the text as one single-quoted shell word ('...', with
// each ' written as '\''), so that no character of it is shell syntax. Pure
// and thread-safe.
#pragma once

#include <string>
#include <string_view>

namespace agent::sys {

std::string ShellQuote(std::string_view s);

}  // namespace agent::sys

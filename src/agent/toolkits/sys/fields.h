// Text helpers of the host readers: fields split at white space, trimming,
// and the error of a number field that does not parse. Pure and thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/base/error.h"

namespace agent::sys {

// The runs of text between white space (blank, tab, line ends, form feed,
// vertical tab); none for a text of white space only.
std::vector<std::string_view> Fields(std::string_view s);

// `s` without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// The error of a field that is no number of the wanted kind:
// parsing "<text>": invalid syntax.
common::Error NumberError(std::string_view text);

}  // namespace agent::sys

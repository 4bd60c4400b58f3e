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

// As Fields, into `out` (emptied first): a reader that keeps one vector for
// all the lines of a file allocates once, not once a line.
void FieldsInto(std::string_view s, std::vector<std::string_view>& out);

// Takes the next line, without its "\n" or "\r\n", off the front of `text`; false once
// `text` is empty. A last line without a line end comes back as well.
bool NextLine(std::string_view& text, std::string_view& line);

// `s` without leading and trailing white space.
std::string_view TrimSpace(std::string_view s);

// The error of a field that is no number of the wanted kind:
// parsing "<text>": invalid syntax.
common::Error NumberError(std::string_view text);

}  // namespace agent::sys

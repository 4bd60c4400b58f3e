// The white-list and black-list test of the collectors' configured lists.
//
// Each pattern is an RE2 expression searched for anywhere in the text
// (anchors are written into the pattern when wanted). With `flag` true (a
// white list) the answer is true when some pattern matches; with `flag` false
// (a black list) it is true when none does, that is "not black-listed". An
// empty list thus lets nothing through a white list and everything through a
// black list.
//
// A pattern that is not a valid expression matches nothing; it is logged once
// at ERROR the first time it is seen. Compiled patterns are kept between
// calls. Thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace agent::sys {

bool CheckRegexpList(std::string_view checkStr, const std::vector<std::string>& regexpList,
                     bool flag);

}  // namespace agent::sys

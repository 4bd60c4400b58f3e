// The check that every request applies to its node path before anything is
// queued: an absolute path of non-empty segments, none of them "." or "..",
// no closing "/" (except the root "/" itself), and no control or reserved
// characters (U+0000-U+001F, U+007F-U+009F, U+F000-U+F8FF, U+FFF0-U+FFFE).
// The path is read as UTF-8; a byte sequence that is not UTF-8 reads as
// U+FFFD and so is refused too. Pure function, safe from any thread.
#pragma once

#include <string_view>

#include "common/base/error.h"

namespace quillon::zk {

// No error for a valid path, otherwise ErrInvalidPath.
common::Error validatePath(std::string_view path);

}  // namespace quillon::zk

// Linked into every test program: a programming error that stops a debug
// build stops the tests of an optimised build too, instead of passing as a
// strange value.
#include "common/base/error.h"

namespace {

[[maybe_unused]] const bool kFatal = [] {
  common::SetFatalProgrammingErrors(true);
  return true;
}();

}  // namespace

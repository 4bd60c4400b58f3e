// Function names of addresses in the agent's own program, read from the
// symbol table of the program file.
//
// The profiling routes name the agent's own functions without the program
// exporting its symbols (an exported table would keep every function of the
// statically linked libraries in the binary and cost resident pages at every
// start). The table is read from the file on each call and nothing of it is
// kept. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace agent::http {

// The mangled name of the function symbol that covers each address (an empty
// name for an address that none covers, or when the program has no symbol
// table), in the order given.
std::vector<std::string> OwnFunctionNames(const std::vector<uintptr_t>& addrs);

}  // namespace agent::http

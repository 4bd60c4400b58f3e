// Dropping the program's start-up pages from the resident set.
//
// Start-up runs a large share of the program's code and reads a large share
// of its constant tables exactly once: the protocol runtime builds its
// descriptor tables, the RPC library registers its resolvers, balancers and
// filters, the configuration is read and checked. Those pages would stay
// mapped for the life of the process, most of the program's resident memory,
// although nothing runs them again. ReleaseProgramPages unmaps the pages of
// the executable's read-only segments (code, constants, symbol and unwind
// tables) from the process, as the kernel itself does to clean file pages
// under memory pressure: the page cache keeps or reclaims the file's pages,
// and a page that is used again is mapped back by its first use, without
// any read when it is still cached. The code that runs after start-up lies
// together in the binary (the link's hot-text list), so it is mapped back in
// a few hundred faults.
//
// Pages the process wrote are never touched: the writable segments, the
// relocated read-only data (RELRO) and, in a program with text relocations,
// everything. A breakpoint or probe that a debugger wrote into the code
// before the call is gone after it.
//
// Call it once start-up is over, from any thread. It logs nothing and never
// fails the caller: pages it could not unmap only stay resident.
#pragma once

#include <cstddef>

namespace common {

// Unmaps the resident pages of the executable's read-only segments; returns
// the size of the ranges it unmapped (0 when there was nothing it could).
size_t ReleaseProgramPages();

}  // namespace common

// Dropping the program's start-up pages from the resident set.
//
// Start-up runs a large share of the program's code and reads a large share
// of its constant tables exactly once: the protocol runtime builds its
// descriptor tables, the RPC library registers its resolvers, balancers and
// filters, the configuration is read and checked. Those pages would stay
// mapped for the life of the process, most of the program's resident memory,
// although nothing runs them again; so would the pages of the C and C++
// runtimes and the other shared libraries that only start-up used.
// ReleaseProgramPages unmaps the pages of the read-only segments (code,
// constants, symbol and unwind tables) of the executable and of every shared
// library loaded in the process, as the kernel itself does to clean file
// pages under memory pressure: the page cache keeps or reclaims the file's
// pages, and a page that is used again is mapped back by its first use,
// without any read when it is still cached. The code that runs after
// start-up lies together in the binary (the link's hot-text list), so it is
// mapped back in a few hundred faults.
//
// Pages the process wrote are never touched: the writable segments, the
// relocated read-only data (RELRO) and, in an object with text relocations,
// all of it. A shared library is released only once it is marked never to
// be unloaded, so that no other mapping can come to lie at its addresses (a
// library may unload a module it loaded). A breakpoint or probe that a
// debugger wrote into the code before the call is gone after it.
//
// Call it once start-up is over, from any thread. It logs nothing and never
// fails the caller: pages it could not unmap only stay resident.
#pragma once

#include <cstddef>

namespace common {

// Unmaps the resident pages of the read-only segments of the executable and
// its shared libraries; returns the size of the ranges it unmapped (0 when
// there was nothing it could).
size_t ReleaseProgramPages();

}  // namespace common

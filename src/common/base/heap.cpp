#include "common/base/heap.h"

#include <malloc.h>

namespace common {

// Caps malloc at two arenas for all threads.
void ConfigureHeap() { mallopt(M_ARENA_MAX, 2); }

}  // namespace common

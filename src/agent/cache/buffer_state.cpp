/*
 * Defines the process's pipeline's BufferState, made on first call and never destroyed.
 */
#include "agent/cache/buffer_state.h"

namespace agent::cache {

BufferState& ProcessBufferState() {
  static BufferState& s = *new BufferState;
  return s;
}

}  // namespace agent::cache

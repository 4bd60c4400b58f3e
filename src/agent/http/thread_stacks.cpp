#include "agent/http/thread_stacks.h"

#include <execinfo.h>
#include <signal.h>
#include <sys/syscall.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>

namespace agent::http {

namespace {

constexpr int kDepth = 64;

// A slot's state: free, asked of a thread (its tid), being written by that
// thread's handler, or written.
constexpr int64_t kFree = 0;
constexpr int64_t kWriting = -1;
constexpr int64_t kWritten = -2;

struct Slot {
  std::atomic<int64_t> state{kFree};
  uintptr_t pc = 0;  // the interrupted instruction, 0 when not known
  int depth = 0;
  void* frames[kDepth];
};

// Slots come in blocks that are chained and never freed: a handler may walk
// the chain at any moment.
struct Block {
  static constexpr size_t kSlots = 64;
  Slot slots[kSlots];
  Block* next = nullptr;
};
std::atomic<Block*> blocks{nullptr};

static_assert(std::atomic<int64_t>::is_always_lock_free, "the handler needs lock-free atomics");

// SIGURG: nothing in the agent uses it (no socket of the agent has an owner
// for out-of-band data), it is ignored where no handler is set, and it never
// queues up: a thread that has not answered is not sent a second one.
constexpr int kStackSignal = SIGURG;

uintptr_t interruptedAt(void* context) {
  const auto* uc = static_cast<const ucontext_t*>(context);
  if (uc == nullptr) return 0;
#if defined(__x86_64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.gregs[REG_RIP]);
#elif defined(__aarch64__)
  return static_cast<uintptr_t>(uc->uc_mcontext.pc);
#else
  return 0;
#endif
}

// Async-signal-safe: atomics, the thread id, and backtrace, whose unwinder
// was loaded by a first call outside any handler.
void onStackSignal(int, siginfo_t*, void* context) {
  const int saved = errno;
  const int64_t self = static_cast<int64_t>(::syscall(SYS_gettid));
  for (Block* b = blocks.load(std::memory_order_acquire); b != nullptr; b = b->next) {
    for (Slot& s : b->slots) {
      int64_t asked = self;
      if (s.state.load(std::memory_order_relaxed) != self ||
          !s.state.compare_exchange_strong(asked, kWriting, std::memory_order_acq_rel)) {
        continue;
      }
      s.pc = interruptedAt(context);
      s.depth = ::backtrace(s.frames, kDepth);
      s.state.store(kWritten, std::memory_order_release);
      errno = saved;
      return;
    }
  }
  errno = saved;
}

void install() {
  // The first backtrace loads the unwinder (and allocates): never in the
  // handler.
  void* prime[2];
  (void)::backtrace(prime, 2);
  struct sigaction sa {};
  sa.sa_sigaction = onStackSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  ::sigaction(kStackSignal, &sa, nullptr);
}

// True when thread `tid` has the signal blocked or one already pending: it
// cannot answer now.
bool cannotAnswer(pid_t tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  const uint64_t bit = uint64_t{1} << (kStackSignal - 1);
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("SigBlk:", 0) != 0 && line.rfind("SigPnd:", 0) != 0) continue;
    const uint64_t mask = std::strtoull(line.c_str() + 7, nullptr, 16);
    if ((mask & bit) != 0) return true;
  }
  return false;
}

// `n` slots that no handler is writing, adding blocks as needed. A slot
// written by a thread that answered after its caller gave up is free again.
std::vector<Slot*> freeSlots(size_t n) {
  std::vector<Slot*> out;
  for (Block* b = blocks.load(std::memory_order_acquire); b != nullptr && out.size() < n;
       b = b->next) {
    for (Slot& s : b->slots) {
      if (out.size() == n) break;
      int64_t st = s.state.load(std::memory_order_acquire);
      if (st == kWritten) {
        s.state.store(kFree, std::memory_order_relaxed);
        st = kFree;
      }
      if (st == kFree) out.push_back(&s);
    }
  }
  while (out.size() < n) {
    auto* b = new Block;
    b->next = blocks.load(std::memory_order_relaxed);
    blocks.store(b, std::memory_order_release);
    for (Slot& s : b->slots) {
      if (out.size() == n) break;
      out.push_back(&s);
    }
  }
  return out;
}

// The frames from the interrupted instruction on: the handler's own frames
// and the signal trampoline come before it.
std::vector<uintptr_t> callerFrames(const Slot& s) {
  std::vector<uintptr_t> frames;
  const int depth = s.depth < 0 ? 0 : (s.depth > kDepth ? kDepth : s.depth);
  int first = depth;
  for (int i = 0; i < depth; ++i) {
    if (reinterpret_cast<uintptr_t>(s.frames[i]) == s.pc) {
      first = i;
      break;
    }
  }
  if (first == depth) first = depth < 2 ? depth : 2;  // the handler and the trampoline
  for (int i = first; i < depth; ++i) frames.push_back(reinterpret_cast<uintptr_t>(s.frames[i]));
  return frames;
}

}  // namespace

std::vector<ThreadStack> ThreadStacks(const std::vector<pid_t>& tids,
                                      std::chrono::milliseconds limit) {
  static std::mutex& turn = *new std::mutex;
  static std::once_flag installed;
  std::lock_guard lock(turn);
  std::call_once(installed, install);

  std::vector<ThreadStack> out(tids.size());
  std::vector<Slot*> slots = freeSlots(tids.size());
  const pid_t pid = ::getpid();
  std::vector<bool> asked(tids.size(), false);
  for (size_t i = 0; i < tids.size(); ++i) {
    Slot& s = *slots[i];
    s.pc = 0;
    s.depth = 0;
    if (cannotAnswer(tids[i])) continue;
    s.state.store(tids[i], std::memory_order_release);
    if (::syscall(SYS_tgkill, pid, tids[i], kStackSignal) == 0) {
      asked[i] = true;
    } else {
      s.state.store(kFree, std::memory_order_release);
    }
  }

  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    bool all = true;
    for (size_t i = 0; i < tids.size() && all; ++i) {
      all = !asked[i] || slots[i]->state.load(std::memory_order_acquire) == kWritten;
    }
    if (all || std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  for (size_t i = 0; i < tids.size(); ++i) {
    if (!asked[i]) continue;
    Slot& s = *slots[i];
    int64_t st = tids[i];
    // A thread that has not begun to answer never will into this slot.
    if (s.state.compare_exchange_strong(st, kFree, std::memory_order_acq_rel)) continue;
    if (st != kWritten) continue;  // still writing: left to it, freed by a later call
    out[i].frames = callerFrames(s);
    s.state.store(kFree, std::memory_order_release);
  }
  return out;
}

}  // namespace agent::http

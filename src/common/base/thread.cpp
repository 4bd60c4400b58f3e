/*
 * Starts named, detached threads. StartThread packs the name and function into a heap Start record
 * and, unless built with AddressSanitizer, tries pthread_create with a stack of kTaskStackSize. If
 * any attribute call or the create fails, it falls back to a detached std::thread with the default
 * stack. Either way runStart takes ownership of the record, names the thread, frees the record and
 * then runs the function.
 */
#include "common/base/thread.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

namespace common {

namespace {

struct Start {
  std::string name;
  std::function<void()> fn;
};

void* runStart(void* arg) {
  std::unique_ptr<Start> s(static_cast<Start*>(arg));
  SetThreadName(s->name);
  std::function<void()> fn = std::move(s->fn);
  // The record is freed before fn runs, so it does not live as long as a long-running thread.
  s.reset();
  fn();
  return nullptr;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSizedStack = false;
#else
constexpr bool kSizedStack = true;
#endif

}  // namespace

void SetThreadName(std::string_view name) {
  char buf[16];
  // Linux thread names hold 15 bytes and a NUL; longer names are cut, not refused.
  const size_t n = std::min(name.size(), sizeof buf - 1);
  std::memcpy(buf, name.data(), n);
  buf[n] = '\0';
  // A name the kernel refuses leaves the inherited one: nothing else depends on it.
  (void)pthread_setname_np(pthread_self(), buf);
}

void StartThread(std::string_view name, std::function<void()> fn) {
  auto s = std::make_unique<Start>(Start{std::string(name), std::move(fn)});
  if (kSizedStack) {
    pthread_attr_t attr;
    if (pthread_attr_init(&attr) == 0) {
      bool started = false;
      if (pthread_attr_setstacksize(&attr, kTaskStackSize) == 0 &&
          pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED) == 0) {
        pthread_t tid;
        started = pthread_create(&tid, &attr, runStart, s.get()) == 0;
      }
      pthread_attr_destroy(&attr);
      if (started) {
        (void)s.release();  // the thread owns it now
        return;
      }
    }
  }
  std::thread([s = std::move(s)]() mutable { runStart(s.release()); }).detach();
}

}  // namespace common

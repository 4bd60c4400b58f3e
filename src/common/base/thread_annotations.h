// Lock annotations that clang's -Wthread-safety checks, and a mutex that
// carries them.
//
// A member declared `AGENT_GUARDED_BY(mu_)` may only be touched with `mu_`
// held; a function declared `AGENT_REQUIRES(mu_)` is called with it held, one
// declared `AGENT_EXCLUDES(mu_)` without it; `AGENT_ACQUIRED_AFTER(a)` on a
// mutex states that it is taken after `a` when both are held. clang checks
// every use at compile time (the clang build of scripts/fuzz turns its
// findings into errors); under g++ the macros expand to nothing. The names
// carry a prefix because abseil, which gRPC's headers pull in, still defines
// the bare GUARDED_BY family.
//
// libstdc++'s std::mutex carries no annotations, so the checked code holds a
// `common::Mutex` (a std::mutex and nothing else: every method is inline)
// and locks it with `MutexLock` (a lock_guard) or `UniqueLock` (a unique_lock,
// for condition variables: wait on `lock.native()`; a predicate lambda that
// reads guarded members is declared `AGENT_REQUIRES(mu_)`, since the analysis
// sees a lambda as a function of its own). A `SharedMutex` (std::shared_mutex)
// is locked with `ReaderLock` or `WriterLock`. Each type may be shared between
// threads exactly as the standard type it wraps.
#pragma once

#include <mutex>
#include <shared_mutex>

#if defined(__clang__)
#define AGENT_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define AGENT_THREAD_ANNOTATION(x)
#endif

#define AGENT_CAPABILITY(x) AGENT_THREAD_ANNOTATION(capability(x))
#define AGENT_SCOPED_CAPABILITY AGENT_THREAD_ANNOTATION(scoped_lockable)
#define AGENT_GUARDED_BY(x) AGENT_THREAD_ANNOTATION(guarded_by(x))
#define AGENT_PT_GUARDED_BY(x) AGENT_THREAD_ANNOTATION(pt_guarded_by(x))
#define AGENT_ACQUIRED_BEFORE(...) AGENT_THREAD_ANNOTATION(acquired_before(__VA_ARGS__))
#define AGENT_ACQUIRED_AFTER(...) AGENT_THREAD_ANNOTATION(acquired_after(__VA_ARGS__))
#define AGENT_REQUIRES(...) AGENT_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
#define AGENT_REQUIRES_SHARED(...) AGENT_THREAD_ANNOTATION(requires_shared_capability(__VA_ARGS__))
#define AGENT_ACQUIRE(...) AGENT_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
#define AGENT_ACQUIRE_SHARED(...) AGENT_THREAD_ANNOTATION(acquire_shared_capability(__VA_ARGS__))
#define AGENT_RELEASE(...) AGENT_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
#define AGENT_RELEASE_SHARED(...) AGENT_THREAD_ANNOTATION(release_shared_capability(__VA_ARGS__))
#define AGENT_RELEASE_GENERIC(...) AGENT_THREAD_ANNOTATION(release_generic_capability(__VA_ARGS__))
#define AGENT_TRY_ACQUIRE(...) AGENT_THREAD_ANNOTATION(try_acquire_capability(__VA_ARGS__))
#define AGENT_EXCLUDES(...) AGENT_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
#define AGENT_ASSERT_CAPABILITY(x) AGENT_THREAD_ANNOTATION(assert_capability(x))
#define AGENT_RETURN_CAPABILITY(x) AGENT_THREAD_ANNOTATION(lock_returned(x))
#define AGENT_NO_THREAD_SAFETY_ANALYSIS AGENT_THREAD_ANNOTATION(no_thread_safety_analysis)

namespace common {

class AGENT_CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void lock() AGENT_ACQUIRE() { mu_.lock(); }
  void unlock() AGENT_RELEASE() { mu_.unlock(); }
  bool try_lock() AGENT_TRY_ACQUIRE(true) { return mu_.try_lock(); }

  // The std::mutex beneath, for std::condition_variable through UniqueLock.
  std::mutex& native() { return mu_; }

 private:
  std::mutex mu_;
};

// A std::shared_mutex: many readers or one writer.
class AGENT_CAPABILITY("mutex") SharedMutex {
 public:
  SharedMutex() = default;
  SharedMutex(const SharedMutex&) = delete;
  SharedMutex& operator=(const SharedMutex&) = delete;

  void lock() AGENT_ACQUIRE() { mu_.lock(); }
  void unlock() AGENT_RELEASE() { mu_.unlock(); }
  void lock_shared() AGENT_ACQUIRE_SHARED() { mu_.lock_shared(); }
  void unlock_shared() AGENT_RELEASE_SHARED() { mu_.unlock_shared(); }

 private:
  std::shared_mutex mu_;
};

// std::shared_lock for a SharedMutex.
class AGENT_SCOPED_CAPABILITY ReaderLock {
 public:
  explicit ReaderLock(SharedMutex& mu) AGENT_ACQUIRE_SHARED(mu) : mu_(mu) { mu_.lock_shared(); }
  ~ReaderLock() AGENT_RELEASE() { mu_.unlock_shared(); }
  ReaderLock(const ReaderLock&) = delete;
  ReaderLock& operator=(const ReaderLock&) = delete;

 private:
  SharedMutex& mu_;
};

// std::unique_lock (without its unlock) for a SharedMutex.
class AGENT_SCOPED_CAPABILITY WriterLock {
 public:
  explicit WriterLock(SharedMutex& mu) AGENT_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~WriterLock() AGENT_RELEASE() { mu_.unlock(); }
  WriterLock(const WriterLock&) = delete;
  WriterLock& operator=(const WriterLock&) = delete;

 private:
  SharedMutex& mu_;
};

// std::lock_guard for a Mutex.
class AGENT_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& mu) AGENT_ACQUIRE(mu) : mu_(mu) { mu_.lock(); }
  ~MutexLock() AGENT_RELEASE() { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

// std::unique_lock for a Mutex: held from construction to destruction except
// between unlock() and lock(); condition variables wait on native().
class AGENT_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& mu) AGENT_ACQUIRE(mu) : lock_(mu.native()) {}
  ~UniqueLock() AGENT_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() AGENT_ACQUIRE() { lock_.lock(); }
  void unlock() AGENT_RELEASE() { lock_.unlock(); }

  std::unique_lock<std::mutex>& native() { return lock_; }

 private:
  std::unique_lock<std::mutex> lock_;
};

}  // namespace common

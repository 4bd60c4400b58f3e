// Uses of the annotated locks that thread_annotations_test.cpp hands to clang
// one at a time (-DCASE_<NAME>): CASE_RIGHT must compile without a warning,
// every other case must be refused. Never linked into a program.
#include <condition_variable>

#include "common/base/thread_annotations.h"

// Queue only carries the annotated members; each CASE_ block adds the methods that one compile
// checks, and all cases share the private members below.
class Queue {
 public:
#if defined(CASE_RIGHT)
  void Push(int v) {
    common::MutexLock lock(mu_);
    items_ = v;
    cv_.notify_all();
  }
  int Pop() {
    common::UniqueLock lock(mu_);
    // wait calls the predicate with mu_ held, but the analysis cannot see that, so AGENT_REQUIRES
    // on the lambda is what lets it read items_; CASE_PREDICATE_WITHOUT_REQUIRES is the same wait
    // without it.
    cv_.wait(lock.native(), [this]() AGENT_REQUIRES(mu_) { return items_ != 0; });
    int v = items_;
    items_ = 0;
    // Unlocking and locking again before calling held checks that the analysis follows the
    // UniqueLock's state back to held.
    lock.unlock();
    lock.lock();
    return v + held();
  }
  int Both() {
    common::MutexLock a(mu_);
    // later_ is declared acquired after mu_, so this is the allowed order; CASE_ORDER takes them
    // the other way round.
    common::MutexLock b(later_);
    return items_ + count_;
  }
  int Read() {
    common::ReaderLock lock(shared_);
    return table_;
  }
  void Write(int v) {
    common::WriterLock lock(shared_);
    table_ = v;
  }
#elif defined(CASE_UNGUARDED_READ)
  int Peek() { return items_; }
#elif defined(CASE_READ_AFTER_UNLOCK)
  int Pop() {
    common::UniqueLock lock(mu_);
    lock.unlock();
    return items_;
  }
#elif defined(CASE_PREDICATE_WITHOUT_REQUIRES)
  void Wait() {
    common::UniqueLock lock(mu_);
    cv_.wait(lock.native(), [this] { return items_ != 0; });
  }
#elif defined(CASE_WRITE_UNDER_SHARED)
  void Write(int v) {
    // A ReaderLock holds shared_ only shared, which allows reading table_ but not writing it.
    common::ReaderLock lock(shared_);
    table_ = v;
  }
#elif defined(CASE_ORDER)
  int Both() {
    common::MutexLock b(later_);
    common::MutexLock a(mu_);
    return items_ + count_;
  }
#elif defined(CASE_TWICE)
  void Push(int v) {
    common::MutexLock lock(mu_);
    common::MutexLock again(mu_);
    items_ = v;
  }
#elif defined(CASE_CALL_WITHOUT_LOCK)
  int Get() { return held(); }
#endif

 private:
  // Every caller of held must hold mu_ exclusively; CASE_CALL_WITHOUT_LOCK calls it with nothing
  // held.
  int held() AGENT_REQUIRES(mu_) { return items_; }

  common::Mutex mu_;
  common::Mutex later_ AGENT_ACQUIRED_AFTER(mu_);
  std::condition_variable cv_;
  int items_ AGENT_GUARDED_BY(mu_) = 0;
  int count_ AGENT_GUARDED_BY(later_) = 0;
  common::SharedMutex shared_;
  int table_ AGENT_GUARDED_BY(shared_) = 0;
};

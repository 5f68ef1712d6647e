// A mutex clang can reason about: fields say which lock guards them
// (GUARDED_BY), functions say which lock they need (REQUIRES), and a clang
// build with -Wthread-safety checks every access (scripts/threads.py). GCC
// sees plain std::mutex and std::unique_lock.
//
//   base::Mutex mu_;
//   int state_ GUARDED_BY(mu_) = 0;
//   void bump() { base::MutexLock l(mu_); ++state_; }
#pragma once

#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define BRIMO_TSA(x) __attribute__((x))
#else
#define BRIMO_TSA(x)
#endif

#define CAPABILITY(x) BRIMO_TSA(capability(x))
#define SCOPED_CAPABILITY BRIMO_TSA(scoped_lockable)
#define GUARDED_BY(x) BRIMO_TSA(guarded_by(x))
#define PT_GUARDED_BY(x) BRIMO_TSA(pt_guarded_by(x))
#define REQUIRES(...) BRIMO_TSA(requires_capability(__VA_ARGS__))
#define EXCLUDES(...) BRIMO_TSA(locks_excluded(__VA_ARGS__))
#define ACQUIRE(...) BRIMO_TSA(acquire_capability(__VA_ARGS__))
#define RELEASE(...) BRIMO_TSA(release_capability(__VA_ARGS__))
#define TRY_ACQUIRE(...) BRIMO_TSA(try_acquire_capability(__VA_ARGS__))
#define ASSERT_CAPABILITY(x) BRIMO_TSA(assert_capability(x))
#define NO_THREAD_SAFETY_ANALYSIS BRIMO_TSA(no_thread_safety_analysis)

namespace base {

class CAPABILITY("mutex") Mutex {
 public:
  void lock() ACQUIRE() { mu_.lock(); }
  void unlock() RELEASE() { mu_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return mu_.try_lock(); }
  // Tells the analysis the lock is held where it cannot see it (a
  // condition variable's predicate runs under the waiting lock).
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class UniqueLock;
  std::mutex mu_;
};

// Holds the lock for its scope.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// A lock that can be let go and taken again, and waited on with a
// condition variable (predicates call AssertHeld on the mutex).
class SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) ACQUIRE(m) : l_(m.mu_) {}
  ~UniqueLock() RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;
  void lock() ACQUIRE() { l_.lock(); }
  void unlock() RELEASE() { l_.unlock(); }
  std::unique_lock<std::mutex>& native() { return l_; }

 private:
  std::unique_lock<std::mutex> l_;
};

}  // namespace base

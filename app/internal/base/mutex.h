// A mutex, its scoped lock and a condition variable, as std::mutex,
// std::lock_guard and std::condition_variable, carrying the annotations of
// base/thread_annotations.h so that clang checks who holds what.
//
//   Mutex mu_;
//   CondVar ready_;
//   bool done_ GUARDED_BY(mu_) = false;
//
//   void Wait() {
//     MutexLock lock(&mu_);
//     while (!done_) ready_.Wait(&mu_);
//   }
//   void Finish() {
//     MutexLock lock(&mu_);
//     done_ = true;
//     ready_.Signal();
//   }

#ifndef VINDLE_BASE_MUTEX_H_
#define VINDLE_BASE_MUTEX_H_

#include <condition_variable>
#include <mutex>

#include "app/internal/base/thread_annotations.h"

namespace vindle {

class CAPABILITY("mutex") Mutex {
 public:
  Mutex() = default;
  Mutex(const Mutex&) = delete;
  Mutex& operator=(const Mutex&) = delete;

  void Lock() ACQUIRE() { mu_.lock(); }
  void Unlock() RELEASE() { mu_.unlock(); }
  // Tells the analysis that the caller holds the lock, where it cannot see
  // that for itself (a callback called under the lock). Checks nothing at
  // run time.
  void AssertHeld() const ASSERT_CAPABILITY(this) {}

 private:
  friend class CondVar;
  std::mutex mu_;
};

// Holds `mu` from construction to destruction.
class SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex* mu) ACQUIRE(mu) : mu_(mu) { mu_->Lock(); }
  ~MutexLock() RELEASE() { mu_->Unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex* const mu_;
};

// Waits for a change of data that a mutex guards.
class CondVar {
 public:
  CondVar() = default;
  CondVar(const CondVar&) = delete;
  CondVar& operator=(const CondVar&) = delete;

  // Releases `mu`, waits for a signal (or wakes spuriously), and takes `mu`
  // again before it returns: check the condition in a loop. Every waiter of
  // one CondVar waits with the same mutex.
  void Wait(Mutex* mu) REQUIRES(mu) {
    std::unique_lock<std::mutex> lock(mu->mu_, std::adopt_lock);
    cv_.wait(lock);
    lock.release();  // held again: the caller's
  }
  // Wakes one waiting thread.
  void Signal() { cv_.notify_one(); }

 private:
  std::condition_variable cv_;
};

}  // namespace vindle

#endif  // VINDLE_BASE_MUTEX_H_

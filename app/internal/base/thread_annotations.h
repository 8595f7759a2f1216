// Which lock guards which data, said in the code so that the compiler checks
// it: clang's thread-safety analysis (-Wthread-safety; the thread-safety
// preset builds the tool with clang and makes every finding an error). Other
// compilers see nothing.
//
//   Mutex mu_;
//   size_t taken_ GUARDED_BY(mu_) = 0;   // read or written only under mu_
//   void HandLocked() REQUIRES(mu_);     // called only with mu_ held
//
// libstdc++'s std::mutex carries no such attributes: lock with Mutex and
// MutexLock (base/mutex.h), which do.

#ifndef VINDLE_BASE_THREAD_ANNOTATIONS_H_
#define VINDLE_BASE_THREAD_ANNOTATIONS_H_

#if defined(__clang__)
#define VINDLE_THREAD_ANNOTATION(x) __attribute__((x))
#else
#define VINDLE_THREAD_ANNOTATION(x)
#endif

// A type whose objects are locks.
#define CAPABILITY(name) VINDLE_THREAD_ANNOTATION(capability(name))
// A type whose objects hold a lock from construction to destruction.
#define SCOPED_CAPABILITY VINDLE_THREAD_ANNOTATION(scoped_lockable)

// A field read or written only with the lock held.
#define GUARDED_BY(lock) VINDLE_THREAD_ANNOTATION(guarded_by(lock))

// A function called only with the locks held, which it leaves held.
#define REQUIRES(...) VINDLE_THREAD_ANNOTATION(requires_capability(__VA_ARGS__))
// A function called only without the locks held (it takes them itself).
#define EXCLUDES(...) VINDLE_THREAD_ANNOTATION(locks_excluded(__VA_ARGS__))
// A function that takes the locks (no argument: the object itself) and
// returns with them held.
#define ACQUIRE(...) VINDLE_THREAD_ANNOTATION(acquire_capability(__VA_ARGS__))
// A function that releases locks held on entry.
#define RELEASE(...) VINDLE_THREAD_ANNOTATION(release_capability(__VA_ARGS__))
// A function that returns only when the calling thread holds the lock, for
// code the analysis cannot follow (a callback called under the lock).
#define ASSERT_CAPABILITY(lock) \
  VINDLE_THREAD_ANNOTATION(assert_capability(lock))

#endif  // VINDLE_BASE_THREAD_ANNOTATIONS_H_

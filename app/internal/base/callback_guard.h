// Our code called back by a C library must not throw through the library's
// frames: unwinding through them is undefined behaviour, and it would leave
// the library's state half changed (a transfer still running, a query still
// listed). A callback runs its body through a CallbackGuard, which keeps
// what the body threw and hands the library its own "stop" value instead;
// once the library call has returned to our code, RethrowIfCaught throws it
// again. std::bad_alloc is what matters: our code throws nothing else.
//
//   size_t OnData(char* data, size_t size, size_t n, void* arg) {
//     auto* t = static_cast<Transfer*>(arg);
//     return t->guard.Run(kStop, [&] { return t->Take(data, size * n); });
//   }
//   ...
//   curl_easy_perform(curl);  // returns early once OnData gave kStop
//   t.guard.RethrowIfCaught();
//
// Keeping an exception needs no memory of its own. Not thread-safe.

#ifndef VINDLE_BASE_CALLBACK_GUARD_H_
#define VINDLE_BASE_CALLBACK_GUARD_H_

#include <exception>
#include <utility>

namespace vindle {

class CallbackGuard {
 public:
  // Returns what `body()` returns; when it throws, `stop`.
  template <typename R, typename F>
  R Run(R stop, F&& body) noexcept {
    try {
      return std::forward<F>(body)();
    } catch (...) {
      Keep();
      return stop;
    }
  }

  // Runs `body()`, for a callback that returns nothing: the library learns
  // of the failure from us, after it has returned.
  template <typename F>
  void Run(F&& body) noexcept {
    try {
      std::forward<F>(body)();
    } catch (...) {
      Keep();
    }
  }

  // Whether a body has thrown since the last RethrowIfCaught.
  bool caught() const { return static_cast<bool>(caught_); }

  // Throws again what a body threw (the first, when several did), and
  // forgets it; does nothing when no body threw.
  void RethrowIfCaught() {
    if (!caught_) return;
    std::exception_ptr e = std::move(caught_);
    caught_ = nullptr;
    std::rethrow_exception(e);
  }

 private:
  void Keep() noexcept {
    if (!caught_) caught_ = std::current_exception();
  }

  std::exception_ptr caught_;
};

}  // namespace vindle

#endif  // VINDLE_BASE_CALLBACK_GUARD_H_

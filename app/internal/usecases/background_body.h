// A BodySink that decodes a large body beside its transfer. The first bytes
// of a body go to the wrapped sink on the caller's thread, as they come.
// Once `threshold` bytes have passed (and the process may use
// kBackgroundMinCpus CPUs or more), one worker thread starts: from then on each
// piece is copied into a small ring of reusable blocks, and the worker hands
// the bytes of each full block to the wrapped sink, in order, at most 64 KiB at
// a time, while the caller goes on receiving. The caller blocks only when every
// block is full.
//
//   BackgroundBody beside(&sink, deadline);
//   Result<Response> r = client.Get(url, headers, deadline, &beside);
//   BodyEnd end = beside.Finish(r.ok() ? r.value().body_end : BodyEnd());
//   // now read `sink`; `end` is how its body ended
//
// The wrapped sink sees what it would have seen inline:
//   - When it returns false (it wants no more), the worker stops, and the
//     next piece handed over (or one already waiting for room) returns
//     false, so the transfer stops; the transfer runs at most the ring's
//     bytes further than it would have inline, and Finish reports the body
//     as complete whatever the transfer met after that point.
//   - The deadline is looked at before every call of the wrapped sink, as
//     the transfer looks at it before every piece: once it has passed, the
//     worker stops, the caller's next piece returns false, and Finish
//     reports the body as cut by the deadline.
//   - What the wrapped sink throws on the worker (std::bad_alloc) stops the
//     worker and is thrown again by Finish, on the caller's thread.
// When no thread can be started, the body is taken inline to its end. The
// worker is named kBackgroundThreadName, which `ps -L` and
// /proc/<pid>/task/*/comm show while it runs.
//
// OnHead and OnBody come from one thread (the transfer's); Finish from the
// thread that made the object, after the last OnBody. The wrapped sink is
// called from one thread at a time, and is the caller's again after Finish.

#ifndef VINDLE_USECASES_BACKGROUND_BODY_H_
#define VINDLE_USECASES_BACKGROUND_BODY_H_

#include <atomic>
#include <cstddef>
#include <exception>
#include <memory>
#include <string_view>
#include <thread>
#include <vector>

#include "app/internal/base/deadline.h"
#include "app/internal/base/mutex.h"
#include "app/internal/base/thread_annotations.h"
#include "app/internal/usecases/http.h"

namespace vindle {

// The bytes of a body taken inline before the worker starts: the typical
// directory (a few hundred bytes) never starts a thread.
inline constexpr size_t kBackgroundThreshold = size_t{1} << 20;

// The CPUs the process must be able to use for the worker to start: the
// build option VINDLE_BACKGROUND_MIN_CPUS, 3 unless a build for tests or
// benchmarks lowers it (CMakeLists.txt). Three: one for the transfer, one
// for the decode, and one for everything else on the machine. With two, the
// 38 MB directory served from the same machine took 1.03 to 1.19 times as
// long with the worker as inline (it only took CPU from the transfer and the
// server, and added the copy into the ring); with one, the decode alone
// took 13 to 35 % longer through it (bench/README.md, "The decode beside
// the transfer").
#ifndef VINDLE_BACKGROUND_MIN_CPUS
#error "VINDLE_BACKGROUND_MIN_CPUS comes from the build (CMakeLists.txt)"
#endif
inline constexpr int kBackgroundMinCpus = VINDLE_BACKGROUND_MIN_CPUS;

// The worker's name (15 bytes at most, as the kernel keeps it).
inline constexpr char kBackgroundThreadName[] = "vindle-body";

struct BackgroundOptions {
  // The worker starts with the first piece that comes once this many bytes
  // have passed inline (0: with the first piece).
  size_t threshold = kBackgroundThreshold;
  // The CPUs the process may use; with fewer than kBackgroundMinCpus,
  // everything stays inline. 0: ask the system (UsableCpus,
  // base/usable_cpus.h).
  int cpus = 0;
  // The ring: `blocks` (2 or more) of `block_bytes` (1 or more) each.
  size_t block_bytes = size_t{256} << 10;
  size_t blocks = 4;
};

class BackgroundBody : public BodySink {
 public:
  // `inner`, and the clock `deadline` reads, must outlive the object; the
  // deadline itself is copied.
  BackgroundBody(BodySink* inner, Deadline deadline,
                 BackgroundOptions options = {});
  // Stops the worker, if any, and waits for it; what it threw is dropped.
  ~BackgroundBody() override;
  BackgroundBody(const BackgroundBody&) = delete;
  BackgroundBody& operator=(const BackgroundBody&) = delete;

  bool OnHead(const ResponseHead& head) override;
  bool OnBody(std::string_view chunk) override;

  // After the last OnBody: waits until the worker has handed every byte to
  // the wrapped sink, or stopped. Returns how the body ended for the wrapped
  // sink: complete when it wanted no more, cut by the deadline ("context
  // deadline exceeded", kFailed) when the deadline stopped the worker, else
  // `end`, as the transfer saw it. Throws again what the wrapped sink threw
  // on the worker. Call once.
  BodyEnd Finish(BodyEnd end);

  // Whether a worker was started.
  bool threaded() const { return worker_.joinable(); }

 private:
  enum class Outcome { kRunning, kDone, kStopped, kDeadline, kThrew };

  bool Inline(std::string_view chunk);
  void Start();
  void Hand() REQUIRES(mu_);
  bool HandBlock() REQUIRES(mu_);
  void Work() noexcept EXCLUDES(mu_);
  Outcome Take(const char* data, size_t size);

  BodySink* const inner_;
  const Deadline deadline_;
  const BackgroundOptions options_;

  // The caller's, before the worker starts.
  size_t inline_bytes_ = 0;
  bool inline_only_ = false;     // no worker, whatever comes
  bool refused_inline_ = false;  // the wrapped sink wanted no more

  // blocks * block_bytes. Not guarded by mu_: a block is the caller's until
  // handed over, then the worker's until taken (handed_ and taken_ say
  // whose).
  std::unique_ptr<char[]> ring_;
  // The caller's: its block, and the bytes in it.
  char* block_ = nullptr;
  size_t fill_ = 0;

  Mutex mu_;
  CondVar work_;  // the worker waits for a block
  CondVar room_;  // the caller waits for a free block
  std::vector<size_t> filled_ GUARDED_BY(mu_);  // bytes in each block
  // Blocks handed over and blocks taken, since the start: block
  // `handed_ % blocks` is the caller's, and it is free.
  size_t handed_ GUARDED_BY(mu_) = 0;
  size_t taken_ GUARDED_BY(mu_) = 0;
  bool closed_ GUARDED_BY(mu_) = false;  // Finish: no more blocks will come
  bool worker_waiting_ GUARDED_BY(mu_) = false;
  bool caller_waiting_ GUARDED_BY(mu_) = false;
  Outcome outcome_ GUARDED_BY(mu_) = Outcome::kRunning;
  // Written by the worker, read by Finish once the worker has been joined.
  std::exception_ptr thrown_;
  // Read without the lock: the caller's quick look before each piece, the
  // worker's before each call of the wrapped sink.
  std::atomic<bool> stopped_{false};
  std::atomic<bool> cancelled_{false};

  std::thread worker_;
};

}  // namespace vindle

#endif  // VINDLE_USECASES_BACKGROUND_BODY_H_

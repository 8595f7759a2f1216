#include "app/internal/usecases/background_body.h"

#include <pthread.h>

#include <algorithm>
#include <cstring>
#include <system_error>
#include <utility>

#include "app/internal/base/usable_cpus.h"

namespace vindle {
namespace {

// The most the wrapped sink is handed at a time, as the port promises.
constexpr size_t kMaxPiece = 64 * 1024;

}  // namespace

BackgroundBody::BackgroundBody(BodySink* inner, Deadline deadline,
                               BackgroundOptions options)
    : inner_(inner), deadline_(deadline), options_(options) {}

BackgroundBody::~BackgroundBody() {
  if (!worker_.joinable()) return;
  {
    MutexLock lock(&mu_);
    cancelled_ = true;
    work_.Signal();
  }
  worker_.join();
}

bool BackgroundBody::OnHead(const ResponseHead& head) {
  return inner_->OnHead(head);
}

bool BackgroundBody::OnBody(std::string_view chunk) {
  if (!worker_.joinable()) {
    if (inline_only_ || inline_bytes_ < options_.threshold) {
      inline_bytes_ += chunk.size();
      return Inline(chunk);
    }
    Start();
    if (!worker_.joinable()) return Inline(chunk);
  }
  if (stopped_.load(std::memory_order_acquire)) return false;
  const size_t block_bytes = options_.block_bytes;
  while (!chunk.empty()) {
    const size_t n = std::min(chunk.size(), block_bytes - fill_);
    std::memcpy(block_ + fill_, chunk.data(), n);
    fill_ += n;
    chunk.remove_prefix(n);
    if (fill_ == block_bytes) {
      MutexLock lock(&mu_);
      if (!HandBlock()) return false;
    }
  }
  return !stopped_.load(std::memory_order_acquire);
}

bool BackgroundBody::Inline(std::string_view chunk) {
  const bool more = inner_->OnBody(chunk);
  refused_inline_ = !more;
  return more;
}

void BackgroundBody::Start() {
  const int cpus = options_.cpus > 0 ? options_.cpus : UsableCpus();
  if (cpus < kBackgroundMinCpus) {
    inline_only_ = true;
    return;
  }
  ring_.reset(new char[options_.blocks * options_.block_bytes]);
  block_ = ring_.get();
  {
    MutexLock lock(&mu_);
    filled_.assign(options_.blocks, 0);
  }
  try {
    worker_ = std::thread([this] { Work(); });
  } catch (const std::system_error&) {
    // No thread to be had (a limit on processes or on address space): the
    // body is taken inline.
    ring_.reset();
    block_ = nullptr;
    inline_only_ = true;
  }
}

// Hands the caller's block, with its fill_ bytes, to the worker; the next
// block becomes the caller's.
void BackgroundBody::Hand() {
  filled_[handed_ % options_.blocks] = fill_;
  ++handed_;
  fill_ = 0;
  block_ = ring_.get() + (handed_ % options_.blocks) * options_.block_bytes;
}

// Hands the caller's block over, then waits until the next one is free.
// Returns false once the worker has stopped.
bool BackgroundBody::HandBlock() {
  Hand();
  if (worker_waiting_) work_.Signal();
  while (handed_ - taken_ >= options_.blocks && outcome_ == Outcome::kRunning) {
    caller_waiting_ = true;
    room_.Wait(&mu_);
    caller_waiting_ = false;
  }
  return outcome_ == Outcome::kRunning;
}

void BackgroundBody::Work() noexcept {
  pthread_setname_np(pthread_self(), kBackgroundThreadName);
  Outcome outcome = Outcome::kRunning;
  MutexLock lock(&mu_);
  while (outcome == Outcome::kRunning) {
    while (taken_ == handed_ && !closed_ && !cancelled_) {
      worker_waiting_ = true;
      work_.Wait(&mu_);
      worker_waiting_ = false;
    }
    if (cancelled_) {
      outcome = Outcome::kStopped;
    } else if (taken_ == handed_) {
      outcome = Outcome::kDone;  // closed, and every block taken
    } else {
      const size_t at = taken_ % options_.blocks;
      const size_t size = filled_[at];
      mu_.Unlock();
      outcome = Take(ring_.get() + at * options_.block_bytes, size);
      mu_.Lock();
      ++taken_;
      if (caller_waiting_) room_.Signal();
    }
  }
  outcome_ = outcome;
  stopped_.store(true, std::memory_order_release);
  room_.Signal();
}

// Hands one block to the wrapped sink, the deadline looked at before each
// piece.
BackgroundBody::Outcome BackgroundBody::Take(const char* data, size_t size) {
  try {
    while (size > 0) {
      if (cancelled_.load(std::memory_order_relaxed)) return Outcome::kStopped;
      if (deadline_.Passed()) return Outcome::kDeadline;
      const size_t n = std::min(size, kMaxPiece);
      if (!inner_->OnBody(std::string_view(data, n))) return Outcome::kStopped;
      data += n;
      size -= n;
    }
  } catch (...) {
    // Read by Finish once the worker has been joined.
    thrown_ = std::current_exception();
    return Outcome::kThrew;
  }
  return Outcome::kRunning;
}

BodyEnd BackgroundBody::Finish(BodyEnd end) {
  if (!worker_.joinable()) return refused_inline_ ? BodyEnd() : end;
  {
    MutexLock lock(&mu_);
    // The caller's last block, when it holds bytes and the worker still
    // takes them (the block is free: HandBlock waited for it).
    if (fill_ > 0 && outcome_ == Outcome::kRunning) Hand();
    closed_ = true;
    work_.Signal();
  }
  worker_.join();
  if (thrown_) std::rethrow_exception(std::exchange(thrown_, nullptr));
  Outcome outcome;
  {
    MutexLock lock(&mu_);
    outcome = outcome_;
  }
  switch (outcome) {
    case Outcome::kStopped:
      return BodyEnd();
    case Outcome::kDeadline:
      return BodyEnd{BodyEnd::Way::kFailed, Deadline::Exceeded()};
    default:
      return end;
  }
}

}  // namespace vindle

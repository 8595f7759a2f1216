// The decode beside the transfer: which calls reach the wrapped sink, on
// which thread, and how its "no more", the deadline and an allocation
// failure on the worker come back to the transfer and to the stage. Waits
// are bounded by the ring: a piece handed over once every block is full
// waits until the worker frees one, or stops.

#include "app/internal/usecases/background_body.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <new>
#include <string>
#include <thread>
#include <vector>

#include "testing/failing_allocation.h"
#include "testing/fake_clock.h"

namespace vindle {
namespace {

using test::FakeClock;
using Way = BodyEnd::Way;

// Records every call; `more` decides what it answers (true by default).
// Called from one thread at a time, and read only after Finish.
class Recorder : public BodySink {
 public:
  bool OnHead(const ResponseHead&) override { return true; }
  bool OnBody(std::string_view piece) override {
    pieces.emplace_back(piece);
    threads.push_back(std::this_thread::get_id());
    char name[16] = "";
    pthread_getname_np(pthread_self(), name, sizeof name);
    thread_names.emplace_back(name);
    received += piece.size();
    return more ? more(received) : true;
  }

  std::string All() const {
    std::string all;
    for (const std::string& p : pieces) all += p;
    return all;
  }

  std::function<bool(size_t received)> more;
  std::vector<std::string> pieces;
  std::vector<std::thread::id> threads;
  std::vector<std::string> thread_names;
  size_t received = 0;
};

// `n` bytes that tell their places apart.
std::string Bytes(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i)
    s[i] = static_cast<char>('a' + (from + i) % 23);
  return s;
}

BackgroundOptions Small(size_t threshold, size_t block_bytes = 16,
                        size_t blocks = 2, int cpus = kBackgroundMinCpus) {
  return {.threshold = threshold,
          .cpus = cpus,
          .block_bytes = block_bytes,
          .blocks = blocks};
}

// Hands `bytes` over in `piece`-byte pieces until one returns false.
// Returns how many were handed over, the refused one included; one more
// than there are when none was refused. Allocates nothing.
size_t FeedUntilRefused(BackgroundBody& body, std::string_view bytes,
                        size_t piece) {
  size_t n = 0;
  for (; !bytes.empty(); bytes.remove_prefix(std::min(piece, bytes.size()))) {
    ++n;
    if (!body.OnBody(bytes.substr(0, piece))) return n;
  }
  return n + 1;
}

// The most pieces a transfer hands over after the wrapped sink has stopped:
// the ring's blocks and the caller's own, and the one that is refused.
size_t Bound(const BackgroundOptions& o, size_t piece) {
  return (o.blocks + 1) * o.block_bytes / piece + 2;
}

TEST(BackgroundBodyTest, EveryByteReachesTheWrappedSinkInOrder) {
  constexpr size_t k64 = 64 * 1024;
  struct Case {
    std::string name;
    BackgroundOptions options;
    std::vector<size_t> pieces;  // sizes
    bool threaded;
    size_t inline_pieces;  // passed on the caller's thread, as they came
    size_t largest;        // the most the wrapped sink gets at a time
  };
  std::vector<Case> cases = {
      {"the typical body, default options", {}, {300}, false, 1, 300},
      {"from the first piece", Small(0), {3, 25, 1, 0, 12, 7}, true, 0, 16},
      // The piece that reaches the threshold still goes inline.
      {"threshold in the middle", Small(10), {4, 4, 4, 4, 30}, true, 3, 16},
      {"threshold never reached", Small(100), {40, 59}, false, 2, 59},
      {"pieces larger than the blocks and than 64 KiB",
       Small(0, 3 * k64, 2),
       {1 << 20, 200 * 1024 + 1, 5},
       true,
       0,
       k64},
  };
  // Fewer CPUs than the worker needs (none when the build lets it start
  // with one): inline, whatever the threshold.
  for (int cpus = 1; cpus < kBackgroundMinCpus; ++cpus) {
    cases.push_back({std::to_string(cpus) + " CPU(s)",
                     Small(0, 16, 2, cpus),
                     {100, 100},
                     false,
                     2,
                     100});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const Deadline deadline(clock, std::chrono::seconds(10));
    Recorder sink;
    BackgroundBody body(&sink, deadline, c.options);
    std::string sent;
    for (size_t size : c.pieces) {
      const std::string piece = Bytes(size, sent.size());
      sent += piece;
      EXPECT_TRUE(body.OnBody(piece));
    }
    EXPECT_EQ(body.threaded(), c.threaded);
    // The transfer's own end comes back as it was.
    const BodyEnd end =
        body.Finish(BodyEnd{Way::kCutShort, Error("unexpected EOF")});
    EXPECT_EQ(end.way, Way::kCutShort);
    EXPECT_EQ(end.failure.error().text(), "unexpected EOF");

    EXPECT_EQ(sink.All(), sent);
    size_t largest = 0;
    for (size_t i = 0; i < sink.pieces.size(); ++i) {
      largest = std::max(largest, sink.pieces[i].size());
      const bool on_caller = sink.threads[i] == std::this_thread::get_id();
      EXPECT_EQ(on_caller, i < c.inline_pieces) << "call " << i;
      if (!on_caller) {
        EXPECT_EQ(sink.thread_names[i], kBackgroundThreadName) << "call " << i;
      }
      if (i < c.inline_pieces) {
        EXPECT_EQ(sink.pieces[i].size(), c.pieces[i]) << "call " << i;
      }
    }
    EXPECT_EQ(largest, c.largest);
  }
}

// Once the wrapped sink wants no more, the transfer is stopped at its next
// piece, the wrapped sink hears nothing more, and the body counts as
// complete, whatever the transfer met after that point.
TEST(BackgroundBodyTest, NoMoreStopsTheTransfer) {
  struct Case {
    const char* name;
    BackgroundOptions options;
    size_t stop_at;  // the wrapped sink answers false once it has this many
  };
  for (const Case& c :
       {Case{"inline", Small(100), 40}, Case{"on the worker", Small(0), 40},
        Case{"on the worker, after the threshold", Small(24), 40},
        Case{"on the worker, larger ring", Small(0, 64, 4), 200}}) {
    SCOPED_TRACE(c.name);
    FakeClock clock;
    const Deadline deadline(clock, std::chrono::seconds(10));
    Recorder sink;
    size_t calls_at_stop = 0;
    sink.more = [&](size_t received) {
      if (received < c.stop_at) return true;
      if (calls_at_stop == 0) calls_at_stop = sink.pieces.size();
      return false;
    };
    BackgroundBody body(&sink, deadline, c.options);
    const size_t limit = c.stop_at / 8 + Bound(c.options, 8);
    const size_t handed = FeedUntilRefused(body, Bytes(limit * 8), 8);
    ASSERT_LE(handed, limit) << "never refused";
    if (body.threaded()) {
      EXPECT_FALSE(body.OnBody("more"));  // and so on
    } else {
      EXPECT_EQ(handed, c.stop_at / 8);
    }

    const BodyEnd end = body.Finish(
        BodyEnd{Way::kFailed, Error("read: connection reset by peer")});
    EXPECT_EQ(end.way, Way::kComplete);
    EXPECT_TRUE(end.failure.ok());
    EXPECT_EQ(sink.pieces.size(), calls_at_stop);
    EXPECT_EQ(sink.All(), Bytes(sink.received));
  }
}

// A decode still running when the deadline passes ends as a body cut by
// the deadline: the wrapped sink hears nothing more, the transfer is stopped
// at its next piece, and the body's end is the deadline's. The deadline is
// a temporary: the object keeps its own copy, which reads the same clock.
TEST(BackgroundBodyTest, TheDeadlineStopsTheDecode) {
  const BackgroundOptions options = Small(0);
  for (const BodyEnd& transfer :
       {BodyEnd{}, BodyEnd{Way::kCutShort, Error("unexpected EOF")}}) {
    FakeClock clock;
    Recorder sink;
    sink.more = [&](size_t received) {
      if (received >= 40) clock.Advance(std::chrono::seconds(10));
      return true;
    };
    BackgroundBody body(&sink, Deadline(clock, std::chrono::seconds(10)),
                        options);
    const size_t limit = 40 / 8 + Bound(options, 8);
    ASSERT_LE(FeedUntilRefused(body, Bytes(limit * 8), 8), limit)
        << "never refused";

    const BodyEnd end = body.Finish(transfer);
    EXPECT_EQ(end.way, Way::kFailed);
    ASSERT_FALSE(end.failure.ok());
    EXPECT_TRUE(end.failure.error().Is(Error::Kind::kDeadline));
    EXPECT_EQ(end.failure.error().text(), "context deadline exceeded");
    // The piece during which the deadline passed was the last one.
    EXPECT_EQ(sink.received, 48u);
  }
}

// An allocation that fails on the worker stops the transfer, and Finish
// throws it on the stage's thread.
TEST(BackgroundBodyTest, AllocationFailureOnTheWorkerReachesTheStage) {
  const BackgroundOptions options = Small(0);
  FakeClock clock;
  const Deadline deadline(clock, std::chrono::seconds(10));
  Recorder sink;
  BackgroundBody body(&sink, deadline, options);
  ASSERT_TRUE(body.OnBody("12345678"));  // the worker starts
  ASSERT_TRUE(body.threaded());
  const size_t limit = Bound(options, 8) + 64;
  const std::string bytes = Bytes(limit * 8);
  size_t handed = 0;
  bool thrown = false;
  {
    // From here on this thread allocates nothing until the transfer is
    // refused; the wrapped sink's next allocation, on the worker, fails (it
    // keeps a copy of every piece).
    test::FailingAllocation fail(1);
    handed = FeedUntilRefused(body, bytes, 8);
    thrown = fail.thrown();
  }
  EXPECT_TRUE(thrown);
  EXPECT_LE(handed, limit) << "never refused";
  EXPECT_THROW(body.Finish(BodyEnd()), std::bad_alloc);
}

// Destroyed while the worker runs (the transfer threw): the worker is
// stopped and joined, and the wrapped sink hears nothing after.
TEST(BackgroundBodyTest, DestroyedWithoutFinish) {
  FakeClock clock;
  const Deadline deadline(clock, std::chrono::seconds(10));
  Recorder sink;
  {
    BackgroundBody body(&sink, deadline, Small(0));
    FeedUntilRefused(body, Bytes(20 * 8), 8);
    EXPECT_TRUE(body.threaded());
  }
  EXPECT_LE(sink.received, 20u * 8);
  EXPECT_EQ(sink.All(), Bytes(sink.received));
}

}  // namespace
}  // namespace vindle

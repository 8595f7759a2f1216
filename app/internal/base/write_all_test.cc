/*
 * Tests WriteAll three ways. A real non-blocking pipe with a slowly draining reader makes the
 * EAGAIN-and-poll path run many times. A scripted fake write replays a list of results to pin down
 * partial writes, EINTR and failures. A pipe with no reader gives EPIPE once SIGPIPE is ignored.
 */
#include "app/internal/base/write_all.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vindle {
namespace {

// A non-blocking pipe whose reader takes its time: the writer meets EAGAIN
// many times and must still deliver every byte, in order.
TEST(WriteAllTest, NonBlockingPipeWithSlowReaderGetsEveryByte) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // With O_NONBLOCK set, a write the pipe cannot take answers EAGAIN instead of blocking, which is
  // the case under test.
  ASSERT_EQ(fcntl(fds[1], F_SETFL, fcntl(fds[1], F_GETFL) | O_NONBLOCK), 0);
  std::string data(300 * 1024, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i % 251);

  std::string got;
  std::thread reader([&] {
    char buf[16 * 1024];
    for (;;) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      const ssize_t n = read(fds[0], buf, sizeof buf);
      // read returns 0 only once the write end is closed, which the main thread does after
      // WriteAll returns.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
  });
  EXPECT_EQ(WriteAll(fds[1], data), 0);
  close(fds[1]);
  reader.join();
  close(fds[0]);
  // EXPECT_TRUE keeps 300 KiB of bytes out of the failure text; the message gives only the sizes.
  EXPECT_TRUE(got == data) << "got " << got.size() << " of " << data.size();
}

struct Step {
  long result;  // what the fake write returns
  int error;    // errno when result < 0
};

TEST(WriteAllTest, ContinuesPartialWritesAndInterruptsStopsAtRealFailures) {
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int want;
    std::string written;
  } cases[] = {
      {"whole at once", {{5, 0}}, 0, "hello"},
      {"partial writes continued", {{2, 0}, {1, 0}, {2, 0}}, 0, "hello"},
      {"interrupted then done", {{-1, EINTR}, {5, 0}}, 0, "hello"},
      {"broken pipe after a part", {{3, 0}, {-1, EPIPE}}, EPIPE, "hel"},
      {"closed descriptor", {{-1, EBADF}}, EBADF, ""},
      {"disk full", {{-1, ENOSPC}}, ENOSPC, ""},
      {"nothing taken, no error", {{0, 0}}, EIO, ""},
  };
  for (const Case& c : cases) {
    size_t next = 0;
    std::string written;
    auto fake = [&](int, const char* data, size_t size) -> long {
      const Step s = c.steps.at(next++);
      if (s.result < 0) {
        errno = s.error;
        return -1;
      }
      const size_t n = std::min(size, static_cast<size_t>(s.result));
      written.append(data, n);
      return static_cast<long>(n);
    };
    EXPECT_EQ(WriteAll(1, "hello", fake), c.want) << c.name;
    EXPECT_EQ(written, c.written) << c.name;
    // Every scripted step must be used: stopping early fails here, and a call past the last step
    // makes at() throw.
    EXPECT_EQ(next, c.steps.size()) << c.name;
  }
}

TEST(WriteAllTest, PipeWithoutReaderFailsWithEpipeWhenSigpipeIsIgnored) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  close(fds[0]);
  struct sigaction ignore = {}, old = {};
  ignore.sa_handler = SIG_IGN;
  // Without ignoring SIGPIPE, the write would end the test process instead of returning EPIPE; the
  // old action is put back afterwards.
  sigaction(SIGPIPE, &ignore, &old);
  EXPECT_EQ(WriteAll(fds[1], "line\n"), EPIPE);
  sigaction(SIGPIPE, &old, nullptr);
  close(fds[1]);
}

}  // namespace
}  // namespace vindle

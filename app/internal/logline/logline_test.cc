#include "app/internal/logline/logline.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>

#include "testing/failing_allocation.h"

namespace vindle {
namespace {

std::string Escaped(std::string_view text) {
  std::string out;
  AppendJsonString(&out, text);
  return out;
}

TEST(AppendJsonStringTest, EscapingTable) {
  const struct {
    std::string in, out;
  } cases[] = {
      {"", R"("")"},
      {"plain text / <>&", R"("plain text / <>&")"},
      {"q\"b\\", R"("q\"b\\")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\x00\x01\x1b\x1f\x7f", 5),
       R"("\u0000\u0001\u001b\u001f\u007f")"},
      {"caf\xC3\xA9", "\"caf\xC3\xA9\""},  // well-formed 2 bytes
      {"\xC3\x28", R"("\ufffd(")"},        // bad continuation
      {"\xE2\x80\xA8\xF0\x9F\x98\x80", "\"\xE2\x80\xA8\xF0\x9F\x98\x80\""},
      {"\xC0\xAF", R"("\ufffd\ufffd")"},                      // overlong
      {"\xED\xA0\x80", R"("\ufffd\ufffd\ufffd")"},            // surrogate
      {"\xF4\x90\x80\x80", R"("\ufffd\ufffd\ufffd\ufffd")"},  // > U+10FFFF
      {"\xE2\x82", R"("\ufffd\ufffd")"},  // cut short at the end
      {"\xFF"
       "a",
       R"("\ufffda")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Escaped(c.in), c.out) << "input: " << c.in;
  }
}

TEST(FormatTest, Verbs) {
  std::vector<std::string> one = {"x:a"};
  std::vector<std::string> two = {"x:a", "y b:\"c\""};
  std::vector<std::string> none;
  EXPECT_EQ(Format("xmpp servers: %+v", {&one}), "xmpp servers: [x:a]");
  EXPECT_EQ(Format("xmpp servers: %+v", {&two}),
            "xmpp servers: [x:a y b:\"c\"]");
  EXPECT_EQ(Format("xmpp servers: %+v", {&none}), "xmpp servers: []");
  EXPECT_EQ(Format("couldn't resolve ip address %s", {""}),
            "couldn't resolve ip address ");
  EXPECT_EQ(Format("returned %d, 100%%", {503}), "returned 503, 100%");
}

// Captures what a Logger writes, through a temporary file.
class LoggerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char path[] = "/tmp/logline_testXXXXXX";
    fd_ = mkstemp(path);
    ASSERT_GE(fd_, 0);
    unlink(path);
    saved_tz_ =
        getenv("TZ") ? std::optional<std::string>(getenv("TZ")) : std::nullopt;
  }
  void TearDown() override {
    close(fd_);
    if (saved_tz_) {
      setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::string Written() {
    std::string out(1 << 16, '\0');
    ssize_t n = pread(fd_, out.data(), out.size(), 0);
    out.resize(n < 0 ? 0 : n);
    return out;
  }
  // Empties the file and writes from its start again.
  void Clear() {
    ASSERT_EQ(ftruncate(fd_, 0), 0);
    ASSERT_EQ(lseek(fd_, 0, SEEK_SET), 0);
  }
  static void SetTz(const char* tz) {
    if (tz == nullptr) {
      unsetenv("TZ");
    } else {
      setenv("TZ", tz, 1);
    }
    tzset();
  }

  int fd_ = -1;
  std::optional<std::string> saved_tz_;
};

// 2025-03-14T06:26:53.9Z
constexpr std::time_t kT = 1741933613;

// A logger's write function that keeps the size of each write in `writes`
// and the bytes in `written`, and takes every byte.
auto Recording(std::vector<size_t>* writes, std::string* written) {
  return [writes, written](int, const char* data, size_t size) -> long {
    writes->push_back(size);
    written->append(data, size);
    return static_cast<long>(size);
  };
}

// What both long-line tests expect of the writes that made `want`: the bytes
// are those of the line built whole, no write is much larger than `piece`,
// and a line of more than eight pieces goes out in more than one write.
void ExpectWrittenInPieces(const std::string& written,
                           const std::vector<size_t>& writes,
                           const std::string& want, size_t piece) {
  EXPECT_TRUE(written == want) << written.size() << " vs " << want.size();
  for (size_t w : writes) EXPECT_LE(w, 7 * piece);
  if (want.size() > 8 * piece) {
    EXPECT_GT(writes.size(), 1u);
  }
}

TEST_F(LoggerTest, FieldOrderWithAndWithoutErrorAndMessage) {
  SetTz("UTC");
  Logger log(fd_, [] { return kT; });
  log.StartLine(LogLevel::kError)
      .AddError(Error("orvel api not configured"))
      .Finish("could not get a clusters information. exit");
  log.StartLine(LogLevel::kWarn).AddError(Status()).Finish("w");
  log.StartLine(LogLevel::kInfo).AddError(Error("")).Finish("");
  std::vector<std::string> list = {"x:a"};
  log.StartLine(LogLevel::kInfo).FinishFormatted("xmpp servers: %+v", {&list});
  log.StartLine(LogLevel::kError).AddError(Error("a\nb \"q\"")).Finish("m");
  EXPECT_EQ(Written(),
            "{\"level\":\"error\",\"error\":\"orvel api not configured\","
            "\"time\":\"2025-03-14T06:26:53Z\","
            "\"message\":\"could not get a clusters information. exit\"}\n"
            "{\"level\":\"warn\",\"time\":\"2025-03-14T06:26:53Z\","
            "\"message\":\"w\"}\n"
            "{\"level\":\"info\",\"error\":\"\","
            "\"time\":\"2025-03-14T06:26:53Z\"}\n"
            "{\"level\":\"info\",\"time\":\"2025-03-14T06:26:53Z\","
            "\"message\":\"xmpp servers: [x:a]\"}\n"
            "{\"level\":\"error\",\"error\":\"a\\nb \\\"q\\\"\","
            "\"time\":\"2025-03-14T06:26:53Z\",\"message\":\"m\"}\n");
}

// The line written from the reserved buffer is the usual line, byte for byte.
TEST_F(LoggerTest, ReservedLineAsTheUsualLine) {
  const struct {
    const char* name;
    const char* tz;
    LogLevel level;
    std::string error, message;
  } cases[] = {
      {"error line", "UTC", LogLevel::kError, "out of memory",
       "could not get a xmpp servers. exit"},
      {"offset zone", "Europe/Istanbul", LogLevel::kWarn, "e", "m"},
      {"no error field", "UTC", LogLevel::kInfo, "", "complete. exit"},
      {"no message", "UTC", LogLevel::kError, "e", ""},
      {"texts escaped", "UTC", LogLevel::kError, "a\nb \"q\" \xff",
       "caf\xC3\xA9\r"},
      {"longest texts", "UTC", LogLevel::kError,
       std::string(Logger::kReservedTextBytes, '\x01'),
       std::string(Logger::kReservedTextBytes, '"')},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetTz(c.tz);
    Clear();
    Logger log(fd_, [] { return kT; });
    LogLine line = log.StartLine(c.level);
    const Error error(c.error);  // the line refers to it until Finish
    if (!c.error.empty()) line.AddError(error);
    line.Finish(c.message);
    const std::string usual = Written();
    Clear();
    log.WriteReservedLine(c.level, c.error, c.message);
    EXPECT_EQ(Written(), usual);
  }
}

TEST_F(LoggerTest, ReservedLineCutsLongTexts) {
  SetTz("UTC");
  Logger log(fd_, [] { return kT; });
  const std::string error(3 * Logger::kReservedTextBytes, 'e');
  const std::string message(Logger::kReservedTextBytes + 1, 'm');
  log.WriteReservedLine(LogLevel::kError, error, message);
  EXPECT_EQ(Written(),
            "{\"level\":\"error\",\"error\":\"" +
                std::string(Logger::kReservedTextBytes, 'e') +
                "\",\"time\":\"2025-03-14T06:26:53Z\",\"message\":\"" +
                std::string(Logger::kReservedTextBytes, 'm') + "\"}\n");
}

// A long message is escaped and written in pieces; the bytes are those of
// the line built whole, also where a UTF-8 sequence straddles two pieces.
TEST_F(LoggerTest, LongMessagesInPieces) {
  SetTz("UTC");
  const size_t piece = 64 * 1024;
  std::vector<std::string> servers;
  for (int i = 0; i < 20000; ++i) {
    servers.push_back("media-" + std::to_string(i) + ".example:cluster");
  }
  const std::string a(piece - 1, 'a');
  const std::string controls(100000, '\x01');
  const struct {
    const char* name;
    std::string format;
    std::vector<std::string> texts;  // the values for %s, or none
  } cases[] = {
      {"list of servers", "xmpp servers: %+v", {}},
      {"two-byte sequence across the boundary", "%s", {a + "\xC3\xA9z"}},
      {"four-byte sequence across the boundary",
       "%s",
       {std::string(piece - 2, 'a') + "\xF0\x9F\x98\x80"}},
      {"lead byte without its tail at the boundary", "%s", {a + "\xC3("}},
      {"sequence split between two values",
       "x%s%s",
       {"a\xC3",
        "\xA9"
        "b"}},
      {"control bytes grow sixfold", "c: %s", {controls}},
      {"short message", "w %s", {"x"}},
      {"empty message", "%s", {""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> writes;
    std::string written;
    Logger log(
        -1, [] { return kT; }, Recording(&writes, &written));
    std::string message;
    if (c.texts.empty()) {
      log.StartLine(LogLevel::kInfo).FinishFormatted(c.format, {&servers});
      message = Format(c.format, {&servers});
    } else if (c.texts.size() == 1) {
      log.StartLine(LogLevel::kInfo).FinishFormatted(c.format, {c.texts[0]});
      message = Format(c.format, {c.texts[0]});
    } else {
      log.StartLine(LogLevel::kInfo)
          .FinishFormatted(c.format, {c.texts[0], c.texts[1]});
      message = Format(c.format, {c.texts[0], c.texts[1]});
    }
    std::string want = R"({"level":"info","time":"2025-03-14T06:26:53Z")";
    if (!message.empty()) want += ",\"message\":" + Escaped(message);
    want += "}\n";
    ExpectWrittenInPieces(written, writes, want, piece);
  }
}

// A long error is escaped and written in pieces as a long message is: the
// bytes are those of the line built whole, no write is much larger than a
// piece, and a short line is still one write.
TEST_F(LoggerTest, LongErrorsInPieces) {
  SetTz("UTC");
  const size_t piece = 64 * 1024;
  const std::string a(piece - 1, 'a');
  const std::string host(3 * piece + 5, 'h');
  const struct {
    const char* name;
    std::string error, message;
  } cases[] = {
      {"long error, short message", "lookup " + host + ": no such host",
       "couldn't resolve ip address x"},
      {"long error and long message", "lookup " + host + ": no such host",
       "couldn't resolve ip address " + host},
      {"control bytes grow sixfold", std::string(2 * piece + 7, '\x01'), "m"},
      {"two-byte sequence across the boundary", a + "\xC3\xA9z", "m"},
      {"four-byte sequence across the boundary",
       std::string(piece - 2, 'a') + "\xF0\x9F\x98\x80", "m"},
      {"lead byte without its tail at the boundary", a + "\xC3(", ""},
      {"invalid bytes", std::string(piece + 3, '\xff'), "m"},
      {"short error and message", "e \"q\"", "m"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<size_t> writes;
    std::string written;
    Logger log(
        -1, [] { return kT; }, Recording(&writes, &written));
    log.StartLine(LogLevel::kWarn).AddError(Error(c.error)).Finish(c.message);
    std::string want = R"({"level":"warn","error":)" + Escaped(c.error) +
                       R"(,"time":"2025-03-14T06:26:53Z")";
    if (!c.message.empty()) want += ",\"message\":" + Escaped(c.message);
    want += "}\n";
    ExpectWrittenInPieces(written, writes, want, piece);
    if (want.size() < piece) {
      EXPECT_EQ(writes.size(), 1u);
    }
  }
}

// When memory runs out while a long line is made, nothing of it has been
// written: its buffers are all in place before its first piece goes out, so
// that the caller's reserved line is not preceded by half a line.
TEST_F(LoggerTest, LongLineIsWrittenWholeOrNotAtAll) {
  SetTz("UTC");
  const size_t piece = 64 * 1024;
  const Error error("lookup " + std::string(3 * piece, '\x01') +
                    ": no such host");
  const std::string text(2 * piece, '"');
  const long long number = -1234567890123456789;  // longer than a short string
  std::string want = R"({"level":"warn","error":)" + Escaped(error.text()) +
                     R"(,"time":"2025-03-14T06:26:53Z","message":)" +
                     Escaped(Format("%s %d", {text, number})) + "}\n";
  std::string written;
  written.reserve(want.size());  // the writer itself allocates nothing
  Logger log(
      -1, [] { return kT; },
      [&](int, const char* data, size_t size) -> long {
        written.append(data, size);
        return static_cast<long>(size);
      });
  for (long n = 1;; ++n) {
    SCOPED_TRACE(n);
    written.clear();
    test::FailedRun r = test::RunFailingAllocation(n, [&] {
      log.StartLine(LogLevel::kWarn)
          .AddError(error)
          .FinishFormatted("%s %d", {text, number});
    });
    EXPECT_EQ(r.threw, r.failed);
    if (!r.failed) {
      EXPECT_TRUE(written == want);
      break;
    }
    EXPECT_TRUE(written.empty()) << written.size() << " bytes written";
  }
}

TEST_F(LoggerTest, TimeIsReadAtFinishing) {
  SetTz("UTC");
  std::time_t now = kT;
  Logger log(fd_, [&] { return now; });
  LogLine line = log.StartLine(LogLevel::kInfo);
  now = kT + 61;
  line.Finish("late");
  EXPECT_NE(Written().find("\"2025-03-14T06:27:54Z\""), std::string::npos);
}

TEST_F(LoggerTest, TimeZones) {
  // A zone database whose zones named UTC are Asia/Kolkata's (as one where
  // the local zone was copied over the file /etc/localtime links to).
  char db[] = "/tmp/logline_zonesXXXXXX";
  ASSERT_NE(mkdtemp(db), nullptr);
  const std::string kolkata = std::string(db) + "/Asia_Kolkata";
  for (const char* name : {"Universal", "UTC", "Asia_Kolkata"}) {
    const std::string to = std::string(db) + "/" + name;
    if (name == std::string("Asia_Kolkata")) {
      ASSERT_EQ(
          std::system(("cp /usr/share/zoneinfo/Asia/Kolkata " + to).c_str()),
          0);
    } else {
      ASSERT_EQ(symlink(kolkata.c_str(), to.c_str()), 0);
    }
  }
  const struct {
    const char* tz;     // nullptr: unset
    const char* tzdir;  // the zone database; nullptr: the system's
    const char* want;
  } cases[] = {
      {"", nullptr, "2025-03-14T06:26:53Z"},
      {"", db, "2025-03-14T06:26:53Z"},
      {"UTC", nullptr, "2025-03-14T06:26:53Z"},
      {"UTC", db, "2025-03-14T11:56:53+05:30"},
      {"Europe/Istanbul", nullptr, "2025-03-14T09:26:53+03:00"},
      {"America/St_Johns", nullptr, "2025-03-14T03:56:53-02:30"},
      {"Etc/GMT+5", nullptr, "2025-03-14T01:26:53-05:00"},
      {"No/Such_Zone", nullptr, "2025-03-14T06:26:53Z"},
  };
  for (const auto& c : cases) {
    SetTz("Etc/GMT-1");  // glibc loads a zone again only for a new TZ
    if (c.tzdir != nullptr) setenv("TZDIR", c.tzdir, 1);
    SetTz(c.tz);
    EXPECT_EQ(FormatTime(kT), c.want)
        << "TZ=" << c.tz << " TZDIR=" << (c.tzdir ? c.tzdir : "(unset)");
    unsetenv("TZDIR");
  }
  for (const char* name : {"Universal", "UTC", "Asia_Kolkata"}) {
    unlink((std::string(db) + "/" + name).c_str());
  }
  rmdir(db);
  // Unset: the system's zone file, whatever it says; the form still holds.
  SetTz(nullptr);
  std::string t = FormatTime(kT);
  EXPECT_TRUE(t.size() == 20 ? t.back() == 'Z' : t.size() == 25) << t;
}

TEST_F(LoggerTest, PartialWritesAreContinuedAndFailuresNoticed) {
  SetTz("UTC");
  struct Call {
    int fd;
    std::string data;
  };
  std::vector<Call> calls;
  int fail_at = -1;  // index of the call that fails with EBADF
  Logger log(
      7, [] { return kT; },
      [&](int fd, const char* data, size_t size) -> long {
        calls.push_back({fd, std::string(data, size)});
        if (static_cast<int>(calls.size()) - 1 == fail_at) {
          errno = EBADF;
          return -1;
        }
        if (calls.size() == 1 && fail_at < 0) return 5;  // short first write
        return static_cast<long>(size);
      });

  log.StartLine(LogLevel::kInfo).Finish("complete. exit");
  const std::string line =
      "{\"level\":\"info\",\"time\":\"2025-03-14T06:26:53Z\","
      "\"message\":\"complete. exit\"}\n";
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].data, line);
  EXPECT_EQ(calls[1].data, line.substr(5));
  EXPECT_EQ(calls[0].fd, 7);

  calls.clear();
  fail_at = 0;
  log.StartLine(LogLevel::kWarn).Finish("lost");  // returns normally
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[1].data,
            "vindle: could not write event: write fd 7: bad file descriptor\n");
}

TEST_F(LoggerTest, ClosedDescriptorLeavesCallerUnharmed) {
  int fd = dup(fd_);
  close(fd);
  Logger log(fd);
  log.StartLine(LogLevel::kError).AddError(Error("e")).Finish("x");
  log.StartLine(LogLevel::kInfo).Finish("y");
  SUCCEED();
}

}  // namespace
}  // namespace vindle

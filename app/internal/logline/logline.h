// JSON log lines on standard error.
//
// Every diagnostic is one JSON object on one line, fields in this order:
//
//   {"level":"warn","error":"...","time":"2025-03-14T09:26:53+03:00","message":"..."}
//
// "error" appears only when AddError got a present error (an empty text still
// counts); "message" only when the message is not empty. Every value is a JSON
// string. The time is read when the line is finished, in whole seconds, in the
// local zone (TZ; empty TZ or an unloadable zone means UTC), "Z" when the
// offset is zero.
//
// A line is handed to its file descriptor in one write(2); a partial write is
// continued at once, and a non-blocking descriptor that is full is waited on
// (WriteAll) until it takes the rest. A line longer than 64 KiB (an error or
// a message that names a long host, a long list of servers) is escaped and
// written in pieces of a few hundred KiB at most, under the logger's lock,
// so that a line never costs memory of the order of its length (neither its
// error nor its message is copied or escaped whole) and lines still never
// interleave. Such a line makes all its allocations before its first piece
// is written, so that memory running out (std::bad_alloc, thrown to the
// caller) never leaves half a line behind. When the descriptor
// refuses the line, the logger writes "vindle: could not write event:
// <reason>\n" to the same descriptor (ignoring any failure of that) and the
// caller goes on. SIGPIPE is left alone: a write to a pipe without reader kills
// the process, as for any other program.
//
// Usage:
//   StartLine(LogLevel::kError).AddError(err).Finish("could not ... exit");
//   StartLine(LogLevel::kInfo).FinishFormatted("xmpp servers: %+v", {&list});

#ifndef VINDLE_LOGLINE_LOGLINE_H_
#define VINDLE_LOGLINE_LOGLINE_H_

#include <ctime>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/base/error.h"
#include "app/internal/base/mutex.h"
#include "app/internal/base/thread_annotations.h"
#include "app/internal/base/write_all.h"

namespace vindle {

enum class LogLevel { kInfo = 1, kWarn = 2, kError = 3 };

// Receives a formatted text piece by piece.
using PieceSink = std::function<void(std::string_view piece)>;

// One value for a verb of FinishFormatted:
//   %s, %v   a text, unchanged
//   %+v      a list of texts: "[" texts joined by " " "]", unquoted
//   %d       a whole number in decimal
//   %%       a percent sign
class FormatArg {
 public:
  FormatArg(std::string_view text) : text_(text) {}                   // NOLINT
  FormatArg(const char* text) : text_(text) {}                        // NOLINT
  FormatArg(const std::string& text) : text_(text) {}                 // NOLINT
  FormatArg(const std::vector<std::string>* list) : list_(list) {}    // NOLINT
  FormatArg(long long number) : number_(number), is_number_(true) {}  // NOLINT
  FormatArg(int number)
      : FormatArg(static_cast<long long>(number)) {}  // NOLINT

  // Appends the value as a text (%s, %v), a bracketed list (%+v) or a
  // number (%d), whichever it holds.
  void AppendTo(std::string* out) const;
  // The same, handed to `sink` in pieces (each item of a list on its own).
  void EmitTo(const PieceSink& sink) const;

 private:
  std::string_view text_;
  const std::vector<std::string>* list_ = nullptr;
  long long number_ = 0;
  bool is_number_ = false;
};

// Formats `format` with `args`, printf style, with the verbs above.
std::string Format(std::string_view format,
                   std::initializer_list<FormatArg> args);

// The same text, handed to `sink` in pieces (literal runs of the format, and
// each value or list item on its own), so that a long list is never copied
// whole.
void FormatTo(std::string_view format, std::initializer_list<FormatArg> args,
              const PieceSink& sink);

// Appends `text` as a JSON string: quotes around it; \" \\ \b \f \n \r \t;
// other bytes below 0x20 and 0x7F as \u00XX (lowercase hex); well-formed
// UTF-8 unchanged; any byte that does not begin a well-formed UTF-8 sequence
// as \ufffd, the next byte examined on its own. Nothing else is escaped.
void AppendJsonString(std::string* out, std::string_view text);

// The same without the quotes around it.
void AppendJsonEscaped(std::string* out, std::string_view text);

// RFC 3339, whole seconds, local zone: 2025-03-14T09:26:53+03:00 or ...Z.
// The zone is TZ's when TZ is set, UTC when it is empty (whatever the zone
// database calls UTC), /etc/localtime's when it is unset; UTC when no zone
// loads. Whether TZ is empty is looked at on every call; any other change
// of TZ takes effect at the next tzset().
std::string FormatTime(std::time_t t);

// The same into `buf` (at least kTimeBufferSize bytes), without allocating;
// returns the length written.
inline constexpr size_t kTimeBufferSize = 64;
size_t FormatTimeTo(std::time_t t, char* buf);

class Logger;

// A line being built. Finish or FinishFormatted writes it; a line that is
// never finished is never written.
class LogLine {
 public:
  LogLine(LogLine&&) = default;
  LogLine(const LogLine&) = delete;
  LogLine& operator=(const LogLine&) = delete;

  // Adds the "error" field when `err` is present. The line keeps a reference
  // to the error's text, not a copy: `err` must outlive the line's Finish
  // (as it does in the one-statement usage above).
  LogLine& AddError(const Status& err);
  LogLine& AddError(const Error& err);

  // Adds "time", then "message" when not empty, and writes the line.
  void Finish(std::string_view message);
  void FinishFormatted(std::string_view format,
                       std::initializer_list<FormatArg> args);

 private:
  friend class Logger;
  LogLine(Logger* logger, LogLevel level);

  // Adds "time", then the message that `produce` hands to its sink (the
  // "message" field only when some piece is not empty), and writes the line.
  void FinishWith(const std::function<void(const PieceSink&)>& produce);

  Logger* logger_;
  std::string buf_;
  const std::string* error_ = nullptr;  // the "error" field's text, if any
};

class Logger {
 public:
  // The wall-clock time of a finished line (the "time" field), in seconds.
  using WallClock = std::function<std::time_t()>;

  // Writes to `fd`. `wall_clock` gives the time of each finished line
  // (default: the system's); `write` does the writing (default: write(2);
  // tests replace it to see partial and failed writes).
  explicit Logger(int fd, WallClock wall_clock = nullptr,
                  WriteFunction write = nullptr);

  LogLine StartLine(LogLevel level) { return LogLine(this, level); }

  // Writes the line StartLine(level).AddError(Error(error)).Finish(message)
  // would write, but without allocating: it is built in a buffer reserved
  // when the logger was made, so it is written also when memory has run out
  // (the error line after a std::bad_alloc). `error` and `message` are cut
  // to their first kReservedTextBytes bytes; an empty `error` gives no
  // "error" field.
  void WriteReservedLine(LogLevel level, std::string_view error,
                         std::string_view message) EXCLUDES(mu_);
  static constexpr size_t kReservedTextBytes = 1024;

  // The process logger: standard error, the system clock.
  static Logger& Process();

 private:
  friend class LogLine;
  // Writes `data`, unless an earlier piece of the same line failed
  // (*failure != 0); records the errno of a failure in *failure.
  void WritePieceLocked(std::string_view data, int* failure) REQUIRES(mu_);
  // "vindle: could not write event: ..." for errno `e`.
  void NoticeLocked(int e) REQUIRES(mu_);
  std::time_t Now() const;

  int fd_;
  WallClock wall_clock_;
  WriteFunction write_;
  // Held while a line is written, so that whole lines never interleave.
  Mutex mu_;
  std::string reserved_ GUARDED_BY(mu_);  // WriteReservedLine's buffer
};

// StartLine on the process logger.
inline LogLine StartLine(LogLevel level) {
  return Logger::Process().StartLine(level);
}

}  // namespace vindle

#endif  // VINDLE_LOGLINE_LOGLINE_H_

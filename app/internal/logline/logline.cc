#include "app/internal/logline/logline.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <new>

#include "app/internal/base/ascii.h"
#include "app/internal/base/errno_text.h"
#include "app/internal/base/utf8.h"
#include "app/internal/base/write_all.h"

namespace vindle {
namespace {

void AppendField(std::string* out, std::string_view key,
                 std::string_view value) {
  AppendJsonString(out, key);
  out->push_back(':');
  AppendJsonString(out, value);
}

}  // namespace

void AppendJsonString(std::string* out, std::string_view text) {
  out->reserve(out->size() + text.size() + 2);
  out->push_back('"');
  AppendJsonEscaped(out, text);
  out->push_back('"');
}

namespace {

// Whether `c` stands for itself in a JSON string.
inline bool Plain(unsigned char c) {
  return c >= 0x20 && c < 0x7F && c != '"' && c != '\\';
}

// Writes the escape of `c`, an ASCII byte that is not Plain, at `w`; returns
// the end of what was written (two or six bytes).
inline char* EscapeAscii(unsigned char c, char* w) {
  char short_form = 0;
  switch (c) {
    case '"':
      short_form = '"';
      break;
    case '\\':
      short_form = '\\';
      break;
    case '\b':
      short_form = 'b';
      break;
    case '\f':
      short_form = 'f';
      break;
    case '\n':
      short_form = 'n';
      break;
    case '\r':
      short_form = 'r';
      break;
    case '\t':
      short_form = 't';
      break;
  }
  *w++ = '\\';
  if (short_form != 0) {
    *w++ = short_form;
    return w;
  }
  *w++ = 'u';
  *w++ = '0';
  *w++ = '0';
  *w++ = kHexDigits[c >> 4];
  *w++ = kHexDigits[c & 0xF];
  return w;
}

}  // namespace

void AppendJsonEscaped(std::string* out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Copy the longest run of bytes that need no escape at once.
    size_t start = i;
    while (i < n && Plain(s[i])) ++i;
    out->append(text.data() + start, i - start);
    if (i == n) break;
    if (s[i] < 0x80) {
      // A run of ASCII bytes to escape (a text of control bytes may be
      // long): written in place, at most six bytes each, never past the
      // most the whole escape can take.
      size_t end = i;
      while (end < n && s[end] < 0x80 && !Plain(s[end])) ++end;
      const size_t at = out->size();
      out->resize(at + 6 * (end - i));
      char* const base = out->data();
      char* w = base + at;
      for (; i < end; ++i) w = EscapeAscii(s[i], w);
      out->resize(static_cast<size_t>(w - base));
      continue;
    }
    size_t len = utf8::SequenceLength(text.substr(i));
    if (len == 0) {
      out->append("\\ufffd");
      ++i;
    } else {
      out->append(text.data() + i, len);
      i += len;
    }
  }
}

std::string FormatTime(std::time_t t) {
  char buf[kTimeBufferSize];
  return std::string(buf, FormatTimeTo(t, buf));
}

namespace {

// TZ set and empty means UTC. glibc would load its zone database's
// "Universal" instead, which is not UTC where the local zone was copied
// over the file /etc/localtime links to.
bool TzMeansUtc() {
  const char* tz = std::getenv("TZ");
  return tz != nullptr && *tz == '\0';
}

}  // namespace

size_t FormatTimeTo(std::time_t t, char* out) {
  struct tm tm;
  if (TzMeansUtc() || localtime_r(&t, &tm) == nullptr) {
    gmtime_r(&t, &tm);
    tm.tm_gmtoff = 0;
  }
  int n = std::snprintf(out, kTimeBufferSize, "%04d-%02d-%02dT%02d:%02d:%02d",
                        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  size_t size = n < 0 ? 0 : static_cast<size_t>(n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out[size++] = 'Z';
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    long minutes = off / 60;
    n = std::snprintf(out + size, kTimeBufferSize - size, "%c%02ld:%02ld", sign,
                      minutes / 60, minutes % 60);
    size += n < 0 ? 0 : static_cast<size_t>(n);
  }
  return size;
}

void FormatArg::AppendTo(std::string* out) const {
  EmitTo([out](std::string_view piece) { out->append(piece); });
}

void FormatArg::EmitTo(const PieceSink& sink) const {
  if (is_number_) {
    char digits[24];  // no allocation: a line may be half written
    const char* end =
        std::to_chars(digits, digits + sizeof digits, number_).ptr;
    sink(std::string_view(digits, static_cast<size_t>(end - digits)));
  } else if (list_ != nullptr) {
    sink("[");
    for (size_t i = 0; i < list_->size(); ++i) {
      if (i > 0) sink(" ");
      sink((*list_)[i]);
    }
    sink("]");
  } else {
    sink(text_);
  }
}

void FormatTo(std::string_view format, std::initializer_list<FormatArg> args,
              const PieceSink& sink) {
  auto next = args.begin();
  size_t literal = 0;  // start of the literal text not yet handed over
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) continue;
    sink(format.substr(literal, i - literal));
    char verb = format[++i];
    literal = i + 1;
    if (verb == '%') {
      sink("%");
      continue;
    }
    if (verb == '+' && i + 1 < format.size() && format[i + 1] == 'v') {
      literal = ++i + 1;
    }
    if (next == args.end()) {
      sink("%!(MISSING)");
      continue;
    }
    (next++)->EmitTo(sink);
  }
  sink(format.substr(literal));
}

std::string Format(std::string_view format,
                   std::initializer_list<FormatArg> args) {
  std::string out;
  FormatTo(format, args, [&out](std::string_view piece) { out.append(piece); });
  return out;
}

LogLine::LogLine(Logger* logger, LogLevel level) : logger_(logger) {
  buf_.reserve(256);
  buf_.push_back('{');
  const char* name = level == LogLevel::kInfo   ? "info"
                     : level == LogLevel::kWarn ? "warn"
                                                : "error";
  AppendField(&buf_, "level", name);
}

LogLine& LogLine::AddError(const Status& err) {
  if (!err.ok()) AddError(err.error());
  return *this;
}

LogLine& LogLine::AddError(const Error& err) {
  error_ = &err.text();  // escaped into the line as it is written
  return *this;
}

namespace {

// Raw message bytes gathered before they are escaped and written.
constexpr size_t kPieceBytes = 64 * 1024;

// The most a line's buffer holds before a piece of it is written: less than
// a piece, then one piece escaped (each byte at most six), then the few
// bytes of the fields' names and the time.
constexpr size_t kLineBufferBytes = 7 * kPieceBytes + 256;

// Where `raw` may be cut so that no well-formed UTF-8 sequence is split: before
// a lead byte among the last three whose sequence is not complete yet, else
// at the end. The escaping of the two parts is then the escaping of the
// whole.
size_t SafeCut(std::string_view raw) {
  const size_t n = raw.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const auto b = static_cast<uint8_t>(raw[n - back]);
    if (utf8::IsContinuation(b)) continue;
    const int len = utf8::LeadLength(b);
    return len > static_cast<int>(back) ? n - back : n;
  }
  return n;
}

}  // namespace

void LogLine::Finish(std::string_view message) {
  FinishWith([message](const PieceSink& sink) { sink(message); });
}

void LogLine::FinishFormatted(std::string_view format,
                              std::initializer_list<FormatArg> args) {
  FinishWith(
      [format, args](const PieceSink& sink) { FormatTo(format, args, sink); });
}

void LogLine::FinishWith(const std::function<void(const PieceSink&)>& produce) {
  char time[kTimeBufferSize];
  const std::string_view now(time, FormatTimeTo(logger_->Now(), time));

  MutexLock lock(&logger_->mu_);
  int failure = 0;
  std::string raw;  // message bytes not yet escaped
  bool message = false;
  // Writes buf_ once it holds a piece. Before the first piece goes out, the
  // line's buffers get the most they will hold: nothing is allocated once
  // part of the line is written.
  auto flush = [&] {
    logger_->mu_.AssertHeld();  // called only from here, under the lock
    if (buf_.size() < kPieceBytes) return;
    buf_.reserve(kLineBufferBytes);  // no-ops once done
    raw.reserve(kPieceBytes);
    logger_->WritePieceLocked(buf_, &failure);
    buf_.clear();
  };
  // Escapes `text` into buf_ a piece at a time, never splitting a UTF-8
  // sequence: the pieces escape as the whole would.
  auto escape = [&](std::string_view text) {
    while (!text.empty()) {
      std::string_view piece = text.substr(0, kPieceBytes);
      if (piece.size() < text.size()) piece = piece.substr(0, SafeCut(piece));
      AppendJsonEscaped(&buf_, piece);
      text.remove_prefix(piece.size());
      flush();
    }
  };
  auto drain = [&](bool all) {
    const size_t cut = all ? raw.size() : SafeCut(raw);
    escape(std::string_view(raw).substr(0, cut));
    raw.erase(0, cut);
  };
  const PieceSink sink = [&](std::string_view piece) {
    if (piece.empty()) return;
    if (!message) {
      message = true;
      buf_.append(",\"message\":\"");
      raw.reserve(kPieceBytes);
    }
    while (!piece.empty()) {
      const size_t n = std::min(piece.size(), kPieceBytes - raw.size());
      raw.append(piece.substr(0, n));
      piece.remove_prefix(n);
      if (raw.size() == kPieceBytes) drain(false);
    }
  };

  if (error_ != nullptr) {
    buf_.append(",\"error\":\"");
    escape(*error_);
    buf_.push_back('"');
  }
  buf_.push_back(',');
  AppendField(&buf_, "time", now);
  produce(sink);
  if (message) {
    drain(true);
    buf_.push_back('"');
  }
  buf_.append("}\n");
  logger_->WritePieceLocked(buf_, &failure);
  buf_.clear();
  if (failure != 0) logger_->NoticeLocked(failure);
}

namespace {

// The longest line WriteReservedLine writes: each text may grow six times
// when escaped.
constexpr size_t kReservedLineBytes = 2 * 6 * Logger::kReservedTextBytes + 256;

}  // namespace

Logger::Logger(int fd, WallClock wall_clock, WriteFunction write)
    : fd_(fd), wall_clock_(std::move(wall_clock)), write_(std::move(write)) {
  reserved_.reserve(kReservedLineBytes);
  // Load the time zone now: the first localtime_r of a process allocates.
  if (!TzMeansUtc()) tzset();
}

std::time_t Logger::Now() const {
  return wall_clock_ ? wall_clock_() : std::time(nullptr);
}

void Logger::WriteReservedLine(LogLevel level, std::string_view error,
                               std::string_view message) {
  char time[kTimeBufferSize];
  const size_t time_size = FormatTimeTo(Now(), time);
  MutexLock lock(&mu_);
  // Appends within the capacity reserved above never allocate.
  std::string& line = reserved_;
  line.clear();
  line.append(level == LogLevel::kInfo   ? R"({"level":"info")"
              : level == LogLevel::kWarn ? R"({"level":"warn")"
                                         : R"({"level":"error")");
  if (!error.empty()) {
    line.append(R"(,"error":)");
    AppendJsonString(&line, error.substr(0, kReservedTextBytes));
  }
  line.append(R"(,"time":")");
  line.append(time, time_size);
  line.push_back('"');
  if (!message.empty()) {
    line.append(R"(,"message":)");
    AppendJsonString(&line, message.substr(0, kReservedTextBytes));
  }
  line.append("}\n");
  WriteAll(fd_, line, write_);  // a failure cannot be told without memory
}

Logger& Logger::Process() {
  static Logger* logger = new Logger(STDERR_FILENO);
  return *logger;
}

void Logger::WritePieceLocked(std::string_view data, int* failure) {
  if (*failure == 0) *failure = WriteAll(fd_, data, write_);
}

void Logger::NoticeLocked(int e) {
  try {
    std::string notice = "vindle: could not write event: write ";
    notice +=
        fd_ == STDERR_FILENO ? "/dev/stderr" : "fd " + std::to_string(fd_);
    notice += ": " + ErrnoText(e) + "\n";
    WriteAll(fd_, notice, write_);  // a failure of the notice is ignored
  } catch (const std::bad_alloc&) {
    // No memory for the notice either: the caller goes on as after a
    // failed notice.
  }
}

}  // namespace vindle

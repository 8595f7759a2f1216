#include "app/internal/logline/logline.h"

#include <errno.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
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

void AppendJsonEscaped(std::string* out, std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    // Copy the longest run of bytes that need no escape at once.
    size_t start = i;
    while (i < n && s[i] >= 0x20 && s[i] < 0x7F && s[i] != '"' &&
           s[i] != '\\') {
      ++i;
    }
    out->append(text.data() + start, i - start);
    if (i == n) break;
    unsigned char c = s[i];
    if (c >= 0x80) {
      size_t len = utf8::SequenceLength(text.substr(i));
      if (len == 0) {
        out->append("\\ufffd");
        ++i;
      } else {
        out->append(text.data() + i, len);
        i += len;
      }
      continue;
    }
    switch (c) {
      case '"':
        out->append("\\\"");
        break;
      case '\\':
        out->append("\\\\");
        break;
      case '\b':
        out->append("\\b");
        break;
      case '\f':
        out->append("\\f");
        break;
      case '\n':
        out->append("\\n");
        break;
      case '\r':
        out->append("\\r");
        break;
      case '\t':
        out->append("\\t");
        break;
      default: {
        char esc[6] = {
            '\\', 'u', '0', '0', kHexDigits[c >> 4], kHexDigits[c & 0xF]};
        out->append(esc, 6);
      }
    }
    ++i;
  }
}

std::string FormatTime(std::time_t t) {
  char buf[kTimeBufferSize];
  return std::string(buf, FormatTimeTo(t, buf));
}

size_t FormatTimeTo(std::time_t t, char* out) {
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) {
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
    sink(std::to_string(number_));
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
  if (!err.ok()) {
    buf_.push_back(',');
    AppendField(&buf_, "error", err.error().text());
  }
  return *this;
}

namespace {

// Raw message bytes gathered before they are escaped and written.
constexpr size_t kPieceBytes = 64 * 1024;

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
  buf_.push_back(',');
  AppendField(&buf_, "time", FormatTime(logger_->Now()));

  MutexLock lock(&logger_->mu_);
  int failure = 0;
  std::string raw;  // message bytes not yet escaped
  bool message = false;
  auto drain = [&](bool all) {
    logger_->mu_.AssertHeld();  // called only from here, under the lock
    const size_t cut = all ? raw.size() : SafeCut(raw);
    AppendJsonEscaped(&buf_, std::string_view(raw).substr(0, cut));
    raw.erase(0, cut);
    if (buf_.size() >= kPieceBytes) {
      logger_->WritePieceLocked(buf_, &failure);
      buf_.clear();
    }
  };
  produce([&](std::string_view piece) {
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
  });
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
  tzset();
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

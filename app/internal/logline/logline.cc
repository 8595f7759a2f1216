#include "app/internal/logline/logline.h"

#include <errno.h>
#include <string.h>
#include <unistd.h>

#include <cstdio>

#include "app/internal/base/ascii.h"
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
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  const size_t n = text.size();
  out->reserve(out->size() + n + 2);
  out->push_back('"');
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
  out->push_back('"');
}

std::string FormatTime(std::time_t t) {
  struct tm tm;
  if (localtime_r(&t, &tm) == nullptr) {
    gmtime_r(&t, &tm);
    tm.tm_gmtoff = 0;
  }
  char buf[64];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d",
                        tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                        tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, n);
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out.push_back('Z');
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    long minutes = off / 60;
    n = std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, minutes / 60,
                      minutes % 60);
    out.append(buf, n);
  }
  return out;
}

void FormatArg::AppendTo(std::string* out) const {
  if (is_number_) {
    out->append(std::to_string(number_));
  } else if (list_ != nullptr) {
    out->push_back('[');
    for (size_t i = 0; i < list_->size(); ++i) {
      if (i > 0) out->push_back(' ');
      out->append((*list_)[i]);
    }
    out->push_back(']');
  } else {
    out->append(text_);
  }
}

std::string Format(std::string_view format,
                   std::initializer_list<FormatArg> args) {
  std::string out;
  auto next = args.begin();
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 == format.size()) {
      out.push_back(c);
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (verb == '+' && i + 1 < format.size() && format[i + 1] == 'v') ++i;
    if (next == args.end()) {
      out.append("%!(MISSING)");
      continue;
    }
    (next++)->AppendTo(&out);
  }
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

void LogLine::Finish(std::string_view message) {
  std::time_t now = logger_->clock_ ? logger_->clock_() : std::time(nullptr);
  buf_.push_back(',');
  AppendField(&buf_, "time", FormatTime(now));
  if (!message.empty()) {
    buf_.push_back(',');
    AppendField(&buf_, "message", message);
  }
  buf_.append("}\n");
  logger_->Write(buf_);
  buf_.clear();
}

void LogLine::FinishFormatted(std::string_view format,
                              std::initializer_list<FormatArg> args) {
  Finish(Format(format, args));
}

Logger::Logger(int fd, Clock clock, Writer writer)
    : fd_(fd), clock_(std::move(clock)), writer_(std::move(writer)) {}

Logger& Logger::Process() {
  static Logger* logger = new Logger(STDERR_FILENO);
  return *logger;
}

void Logger::Write(const std::string& line) {
  std::lock_guard<std::mutex> lock(mu_);
  const int e = WriteAll(fd_, line, writer_);
  if (e == 0) return;
  std::string notice = "vindle: could not write event: write ";
  notice += fd_ == STDERR_FILENO ? "/dev/stderr" : "fd " + std::to_string(fd_);
  notice += ": " + LowerFirst(strerror(e)) + "\n";
  WriteAll(fd_, notice, writer_);  // a failure of the notice is ignored
}

}  // namespace vindle

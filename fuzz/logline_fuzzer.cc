// Fuzzes the log line writer against a model of its rules (logline.h):
//   - JSON escaping of any bytes: quotes around; \" \\ \b \f \n \r \t; other
//     bytes below 0x20 and 0x7F as \u00xx; well-formed UTF-8 unchanged; a
//     byte that does not begin a well-formed sequence as \ufffd;
//   - formatting with the verbs %s, %v (a text), %+v (a list), %d (a number)
//     and %% on formats built from them and literal text; a format without
//     "%" comes out unchanged whatever it holds;
//   - a whole line, byte for byte: level, "error" only when an error is
//     present, time (TZ empty: UTC), "message" only when not empty; also for
//     messages past the 64 KiB the writer escapes and writes in pieces;
//   - the reserved line: the same line with both texts cut to their first
//     kReservedTextBytes bytes, and no "error" for an empty error text.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <vector>

#include "app/internal/base/error.h"
#include "app/internal/logline/logline.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// The model is left out of the coverage feedback: the fuzzer is to explore
// the writer's branches, not the model's (and the model runs faster).
#define MODEL __attribute__((no_sanitize("coverage")))

// Length of the well-formed UTF-8 sequence at s[i], or 0 (the Unicode
// Standard's table of well-formed byte sequences).
MODEL size_t Utf8Len(const std::string& s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
  auto cont = [&](size_t k) {
    return i + k < s.size() && (b(k) & 0xC0) == 0x80;
  };
  uint8_t c = b(0);
  if (c < 0x80) return 1;
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;   // overlong
    if (c == 0xED && b(1) >= 0xA0) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;   // overlong
    if (c == 0xF4 && b(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Appends `s` as a JSON string, by the escaping rule.
MODEL void AppendJson(std::string* out, const std::string& s) {
  out->push_back('"');
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    if (c >= 0x80) {
      const size_t n = Utf8Len(s, i);
      if (n == 0) {
        out->append("\\ufffd");
        ++i;
      } else {
        out->append(s, i, n);
        i += n;
      }
      continue;
    }
    const char* short_form = c == '"'    ? "\\\""
                             : c == '\\' ? "\\\\"
                             : c == '\b' ? "\\b"
                             : c == '\f' ? "\\f"
                             : c == '\n' ? "\\n"
                             : c == '\r' ? "\\r"
                             : c == '\t' ? "\\t"
                                         : nullptr;
    if (short_form != nullptr) {
      out->append(short_form);
    } else if (c < 0x20 || c == 0x7F) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out->append(buf);
    } else {
      out->push_back(static_cast<char>(c));
    }
    ++i;
  }
  out->push_back('"');
}

constexpr std::time_t kTime = 1741933613;
constexpr const char* kTimeText = "2025-03-14T06:26:53Z";  // kTime in UTC

MODEL std::string Line(vindle::LogLevel level, const std::string* error,
                       const std::string& message) {
  const char* name = level == vindle::LogLevel::kInfo   ? "info"
                     : level == vindle::LogLevel::kWarn ? "warn"
                                                        : "error";
  std::string out;
  out.reserve(64 + (error ? error->size() : 0) + message.size());
  out.append("{\"level\":\"").append(name).append("\"");
  if (error != nullptr) {
    out.append(",\"error\":");
    AppendJson(&out, *error);
  }
  out.append(",\"time\":\"").append(kTimeText).append("\"");
  if (!message.empty()) {
    out.append(",\"message\":");
    AppendJson(&out, message);
  }
  out.append("}\n");
  return out;
}

// A logger that keeps what it writes, at kTime.
struct Recorder {
  std::string text;
  vindle::Logger logger{-1, [] { return kTime; },
                        [this](int, const char* p, size_t n) -> long {
                          text.append(p, n);
                          return static_cast<long>(n);
                        }};
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "", 1);  // the time field in UTC
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string text = in.ConsumeRandomLengthString(4096);
  const std::string raw_format = in.ConsumeRandomLengthString(256);
  std::vector<std::string> list;
  while (list.size() < 4 && in.ConsumeBool())
    list.push_back(in.ConsumeRandomLengthString(64));
  const long long number = in.ConsumeIntegral<long long>();
  // The text, or for one input in 32 the text repeated past 64 KiB, the
  // size from which a message is escaped and written in pieces. Chosen by a
  // hash of the whole input, not by a byte of it: a long message costs
  // fifty short ones, and the inputs made from a long one are then mostly
  // short again.
  std::string big = text;
  uint32_t hash = 2166136261u;
  for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
  if (hash % 32 == 0 && !text.empty()) {
    big.reserve(70000 + text.size());
    while (big.size() < 70000) big += text;
  }
  const auto level = static_cast<vindle::LogLevel>(
      in.ConsumeIntegralInRange(static_cast<int>(vindle::LogLevel::kInfo),
                                static_cast<int>(vindle::LogLevel::kError)));
  const bool with_error = in.ConsumeBool();

  // What each value prints as, in argument order.
  std::string joined = "[";
  for (size_t i = 0; i < list.size(); ++i) joined += (i ? " " : "") + list[i];
  joined += "]";
  const std::string printed[] = {big, joined, std::to_string(number),
                                 text.substr(0, text.find('\0'))};

  // A format of literal runs and verbs, at most one verb per value, and what
  // it must give.
  std::string format, want;
  size_t used = 0;
  for (int tokens = in.ConsumeIntegralInRange(0, 12); tokens > 0; --tokens) {
    static const char* const kVerbs[] = {"%s", "%v", "%+v", "%d"};
    const int kind = in.ConsumeIntegralInRange(0, 5);
    if (kind == 0) {
      std::string literal = in.ConsumeRandomLengthString(16);
      std::erase(literal, '%');
      format += literal;
      want += literal;
    } else if (kind == 5) {
      format += "%%";
      want += "%";
    } else if (used < std::size(printed)) {
      format += kVerbs[kind - 1];
      want += printed[used++];
    }
  }

  std::string json, want_json;
  vindle::AppendJsonString(&json, text);
  AppendJson(&want_json, text);
  Check(json == want_json);

  const std::string raw_formatted =
      vindle::Format(raw_format, {text, &list, number, text.c_str()});
  if (raw_format.find('%') == std::string::npos) {
    Check(raw_formatted == raw_format);
  }
  Check(vindle::Format(format, {big, &list, number, text.c_str()}) == want);

  const std::string error_text = text.substr(0, text.size() / 2);
  Recorder formatted;
  formatted.logger.StartLine(level)
      .AddError(with_error ? vindle::Status(vindle::Error(error_text))
                           : vindle::Status())
      .FinishFormatted(format, {big, &list, number, text.c_str()});
  Check(formatted.text ==
        Line(level, with_error ? &error_text : nullptr, want));

  Recorder plain;
  plain.logger.StartLine(level).Finish(text);
  Check(plain.text == Line(level, nullptr, text));

  Recorder reserved;
  reserved.logger.WriteReservedLine(level, error_text, text);
  const size_t cut = vindle::Logger::kReservedTextBytes;
  const std::string reserved_error = error_text.substr(0, cut);
  Check(reserved.text ==
        Line(level, reserved_error.empty() ? nullptr : &reserved_error,
             text.substr(0, cut)));
  return 0;
}

// Fuzzes the log line writer: JSON escaping of arbitrary bytes, message
// formatting, and whole lines. Checks, beyond the sanitizers:
//   - an escaped text is one JSON string of well-formed UTF-8 with no raw
//     control byte, and unescapes to the input when the input is UTF-8;
//   - a format without "%" comes out unchanged;
//   - a finished line is exactly one line.

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/internal/logline/logline.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Length of the well-formed UTF-8 sequence at s[i], or 0.
size_t Utf8Len(const std::string& s, size_t i) {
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

bool IsUtf8(const std::string& s) {
  for (size_t i = 0; i < s.size();) {
    size_t n = Utf8Len(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// Unescapes one JSON string as the escaper writes it; aborts on anything the
// escaper must not produce.
std::string Unescape(const std::string& json) {
  Check(json.size() >= 2 && json.front() == '"' && json.back() == '"');
  std::string out;
  for (size_t i = 1; i + 1 < json.size(); ++i) {
    unsigned char c = json[i];
    Check(c >= 0x20 && c != 0x7F && c != '"');
    if (c != '\\') {
      out.push_back(static_cast<char>(c));
      continue;
    }
    Check(i + 2 < json.size());
    char e = json[++i];
    switch (e) {
      case '"':
        out.push_back('"');
        break;
      case '\\':
        out.push_back('\\');
        break;
      case 'b':
        out.push_back('\b');
        break;
      case 'f':
        out.push_back('\f');
        break;
      case 'n':
        out.push_back('\n');
        break;
      case 'r':
        out.push_back('\r');
        break;
      case 't':
        out.push_back('\t');
        break;
      case 'u': {
        Check(i + 4 < json.size());
        std::string hex = json.substr(i + 1, 4);
        i += 4;
        if (hex == "fffd") {
          out += "\xEF\xBF\xBD";
        } else {
          Check(hex.substr(0, 2) == "00");
          unsigned v = std::strtoul(hex.c_str(), nullptr, 16);
          Check(v < 0x20 || v == 0x7F);
          Check(v != '\b' && v != '\f' && v != '\n' && v != '\r' && v != '\t');
          out.push_back(static_cast<char>(v));
        }
        break;
      }
      default:
        Check(false);
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  std::string text = in.ConsumeRandomLengthString(4096);
  std::string format = in.ConsumeRandomLengthString(256);
  std::vector<std::string> list;
  while (list.size() < 4 && in.ConsumeBool())
    list.push_back(in.ConsumeRandomLengthString(64));
  long long number = in.ConsumeIntegral<long long>();

  std::string json;
  vindle::AppendJsonString(&json, text);
  Check(IsUtf8(json));
  std::string back = Unescape(json);
  if (IsUtf8(text)) Check(back == text);

  std::string formatted =
      vindle::Format(format, {text, &list, number, text.c_str()});
  if (format.find('%') == std::string::npos) Check(formatted == format);

  std::string written;
  vindle::Logger logger(
      -1, [] { return std::time_t{1741933613}; },
      [&](int, const char* p, size_t n) -> long {
        written.append(p, n);
        return static_cast<long>(n);
      });
  logger.StartLine(vindle::LogLevel::kWarn)
      .AddError(vindle::Error(text))
      .FinishFormatted(format, {&list, text});
  Check(!written.empty() && written.back() == '\n');
  Check(written.find('\n') == written.size() - 1);
  Check(written.rfind("{\"level\":\"warn\",\"error\":", 0) == 0);
  return 0;
}

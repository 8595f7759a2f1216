#include "app/internal/json/string_decoder.h"

#include <cstring>

#include "app/internal/base/ascii.h"
#include "app/internal/base/utf8.h"

namespace vindle::json {

int32_t HexUnit(const char* p) {
  int32_t unit = 0;
  for (int i = 0; i < 4; ++i) {
    const int h = AsciiHexValue(p[i]);
    if (h < 0) return -1;
    unit = (unit << 4) | h;
  }
  return unit;
}

const char* CheckedEscapes(const char* q, const char* end, StopFinder& stops) {
  for (;;) {
    if (q == end) return nullptr;
    if (*q == '"') return q + 1;
    if (*q != '\\' || end - q < 2) return nullptr;
    if (q[1] == 'u') {
      if (end - q < 6 || HexUnit(q + 2) < 0) return nullptr;
      q += 6;
    } else {
      if (ShortEscape(static_cast<uint8_t>(q[1])) < 0) return nullptr;
      q += 2;
    }
    q = stops.Next(q, end, /*with_high=*/false);
  }
}

StringDecoder::End StringDecoder::Scan(const char*& p, const char* end,
                                       StopFinder& stops) {
  if (!buffered_) {
    // The common case: the whole text lies in this chunk and needs no
    // decoding, so it is shown where it is (and a text only checked needs
    // no copy at all).
    const char* q = p;
    for (;;) {
      q = stops.Next(q, end, /*with_high=*/decode_);
      if (q == end) break;
      const auto c = static_cast<uint8_t>(*q);
      if (c == '"') {
        if (decode_ && !stop_at_cap_ &&
            static_cast<size_t>(q - start_) > cap_) {
          return End::kTooLong;
        }
        text_ = std::string_view(start_, static_cast<size_t>(q - start_));
        p = q + 1;
        return End::kClosed;
      }
      if (c < 0x80) break;
      const size_t n = utf8::SequenceLength(
          std::string_view(q, static_cast<size_t>(end - q)));
      if (n == 0) break;
      q += n;
    }
    if (decode_) buf_.assign(start_, static_cast<size_t>(q - start_));
    buffered_ = true;
    p = q;
    if (!WithinCap()) return End::kTooLong;
  }
  return Buffered(p, end, stops);
}

// The text goes to buf_ (or is only checked): byte by byte where a state
// is pending, else a run at a time.
StringDecoder::End StringDecoder::Buffered(const char*& p, const char* end,
                                           StopFinder& stops) {
  while (p < end) {
    if (escape_ == 0 && high_ == 0 && partial_len_ == 0) {
      if (decode_) {
        DecodeRun(p, end, stops);
      } else {
        p = stops.Next(p, end, /*with_high=*/false);
      }
    }
    if (!WithinCap()) return End::kTooLong;
    if (p == end) break;
    if (*p == '\\' && escape_ == 0 && partial_len_ == 0) {
      const char* before = p;
      WholeEscapes(p, end);
      if (p != before) continue;
    }
    const auto c = static_cast<uint8_t>(*p++);
    if (!Byte(c)) {
      if (failure_[0] != '\0') return End::kBadByte;
      if (!WithinCap()) return End::kTooLong;
      if (decode_) text_ = buf_;
      return End::kClosed;
    }
  }
  if (!WithinCap()) return End::kTooLong;
  return End::kNeedMore;
}

// Whether the text decoded so far is within the cap, or decoding stopped at
// it; false: the string is too long.
bool StringDecoder::WithinCap() {
  if (!decode_ || buf_.size() <= cap_) return true;
  if (!stop_at_cap_) return false;
  decode_ = false;
  stopped_ = true;
  partial_len_ = 0;  // what these two hold matters only to the text
  high_ = 0;
  buf_.clear();
  text_ = {};
  return true;
}

// Decodes the longest stretch at `p` that needs no state: printable ASCII
// and whole well-formed UTF-8 sequences, copied, and bytes that start no
// sequence (0x80 to 0xC1, 0xF5 to 0xFF), each U+FFFD. A broken or cut
// sequence after a lead byte is left to Byte().
void StringDecoder::DecodeRun(const char*& p, const char* end,
                              StopFinder& stops) {
  const char* run = p;
  const char* q = p;
  for (;;) {
    q = stops.Next(q, end, /*with_high=*/true);
    if (q == end) break;
    const auto c = static_cast<uint8_t>(*q);
    if (c < 0x80) break;
    const size_t n =
        utf8::SequenceLength(std::string_view(q, static_cast<size_t>(end - q)));
    if (n != 0) {
      q += n;
    } else if (utf8::LeadLength(c) == 0) {
      buf_.append(run, static_cast<size_t>(q - run));
      const char* r = q + 1;
      while (r < end && static_cast<uint8_t>(*r) >= 0x80 &&
             utf8::LeadLength(static_cast<uint8_t>(*r)) == 0) {
        ++r;
      }
      const size_t at = buf_.size();
      const size_t n_bytes = static_cast<size_t>(r - q);
      buf_.resize(at + n_bytes * utf8::kReplacement.size());
      for (size_t i = 0; i < n_bytes; ++i) {
        std::memcpy(buf_.data() + at + i * utf8::kReplacement.size(),
                    utf8::kReplacement.data(), utf8::kReplacement.size());
      }
      run = q = r;
    } else {
      break;
    }
  }
  buf_.append(run, static_cast<size_t>(q - run));
  p = q;
}

// One byte of the string, whatever state it is in. False when the string
// ended at its closing quote, or at a syntax error (failure_ set).
bool StringDecoder::Byte(uint8_t c) {
  std::string* out = decode_ ? &buf_ : nullptr;
  if (partial_len_ > 0) {
    const bool fits = partial_len_ == 1 ? utf8::SecondByteOk(partial_[0], c)
                                        : utf8::IsContinuation(c);
    if (fits) {
      partial_[partial_len_++] = c;
      if (partial_len_ == partial_need_) {
        out->append(reinterpret_cast<char*>(partial_), partial_len_);
        partial_len_ = 0;
      }
      return true;
    }
    // No byte of a broken sequence starts a well-formed one: each becomes
    // U+FFFD, and c is looked at on its own.
    for (int i = 0; i < partial_len_; ++i) out->append(utf8::kReplacement);
    partial_len_ = 0;
  }

  if (escape_ == 1) {
    if (c == 'u') {
      escape_ = 2;
      unit_ = 0;
      return true;
    }
    const int decoded = ShortEscape(c);
    if (decoded < 0) {
      Bad(c, "in string escape code");
      return false;
    }
    escape_ = 0;
    if (out != nullptr) Short(static_cast<char>(decoded));
    return true;
  }

  if (escape_ >= 2) {
    const int h = AsciiHexValue(static_cast<char>(c));
    if (h < 0) {
      Bad(c, "in \\u hexadecimal character escape");
      return false;
    }
    unit_ = (unit_ << 4) | static_cast<uint32_t>(h);
    if (++escape_ < 6) return true;
    escape_ = 0;
    if (out != nullptr) Unit(unit_);
    return true;
  }

  if (c == '\\') {
    escape_ = 1;  // a pending high surrogate waits to see what follows
    return true;
  }
  if (high_ != 0) {
    out->append(utf8::kReplacement);
    high_ = 0;
  }
  if (c == '"') return false;
  if (c < 0x20) {
    Bad(c, "in string literal");
    return false;
  }
  if (out == nullptr) return true;
  if (c < 0x80) {
    out->push_back(static_cast<char>(c));
    return true;
  }
  const int n = utf8::LeadLength(c);
  if (n == 0) {
    out->append(utf8::kReplacement);
    return true;
  }
  partial_[0] = c;
  partial_len_ = 1;
  partial_need_ = static_cast<uint8_t>(n);
  return true;
}

// Escapes that lie whole at `p`, one after another, each as Byte() would
// take it byte by byte; stops at any other byte, at an escape cut by `end`
// or not allowed (left to Byte() for its failure), and past the cap.
void StringDecoder::WholeEscapes(const char*& p, const char* end) {
  while (end - p >= 2 && p[0] == '\\') {
    int32_t unit;
    if (p[1] == 'u') {
      if (end - p < 6 || (unit = HexUnit(p + 2)) < 0) return;
      p += 6;
      if (!decode_) continue;
      Unit(static_cast<uint32_t>(unit));
    } else {
      const int decoded = ShortEscape(static_cast<uint8_t>(p[1]));
      if (decoded < 0) return;
      p += 2;
      if (!decode_) continue;
      Short(static_cast<char>(decoded));
    }
    if (buf_.size() > cap_) return;
  }
}

// A \u escape's code unit, decoded: a high surrogate waits for a low one
// to pair with; one that gets none, and a lone low one, become U+FFFD.
void StringDecoder::Unit(uint32_t unit) {
  const bool is_high = unit >= 0xD800 && unit <= 0xDBFF;
  const bool is_low = unit >= 0xDC00 && unit <= 0xDFFF;
  if (high_ != 0) {
    if (is_low) {
      utf8::AppendCodePoint(
          &buf_, 0x10000 + ((high_ - 0xD800) << 10) + (unit - 0xDC00));
      high_ = 0;
      return;
    }
    buf_.append(utf8::kReplacement);
    high_ = 0;
  }
  if (is_high) {
    high_ = unit;
  } else {
    utf8::AppendCodePoint(&buf_, unit);  // a lone low surrogate: U+FFFD
  }
}

}  // namespace vindle::json

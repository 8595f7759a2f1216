// Decoding one JSON string as its bytes arrive, in as many chunks as they
// come in.
//
// How a string decodes: escapes are decoded (\" \\ \/ \b \f \n \r \t and
// \uXXXX), a surrogate pair of \u escapes becomes its one code point, and an
// unpaired surrogate escape becomes U+FFFD. Bytes of 0x80 and above are kept
// where they form well-formed UTF-8 (base/utf8.h); every byte that does not
// start a well-formed sequence becomes U+FFFD on its own, and the byte after
// it is looked at afresh. A control byte (below 0x20) and any other escape
// are syntax errors. Where the chunks are cut changes nothing.
//
//   StringDecoder d;
//   d.Begin(p, /*decode=*/true, cap, /*stop_at_cap=*/false);  // p past '"'
//   switch (d.Scan(p, end, stops)) { ... }   // again for each new chunk
//   d.text();                                // once kClosed

#ifndef VINDLE_JSON_STRING_DECODER_H_
#define VINDLE_JSON_STRING_DECODER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

#include "app/internal/base/utf8.h"
#include "app/internal/json/blocks.h"

namespace vindle::json {

// What the escape of one letter `\c` stands for; -1 when `c` names no
// such escape ('u' included: its four hex digits follow).
inline int ShortEscape(uint8_t c) {
  switch (c) {
    case '"':
    case '\\':
    case '/':
      return c;
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    default:
      return -1;
  }
}

// The code unit the four hex digits at `p` spell; -1 when one is not a
// hex digit.
int32_t HexUnit(const char* p);

// The rest of CheckedStringEnd from `q`, a stop that is no closing quote:
// escapes are walked here, out of the callers' loops.
const char* CheckedEscapes(const char* q, const char* end, StopFinder& stops);

// Where a string that is only checked ends: `p` is just past its opening
// quote; returns the byte past its closing quote when the string lies whole
// before `end` with no control byte and only escapes JSON allows, nullptr
// otherwise (a StringDecoder then takes it, and finds the failure if there
// is one). Its text is not decoded, so bytes of 0x80 and above need no
// check.
inline __attribute__((always_inline)) const char* CheckedStringEnd(
    const char* p, const char* end, StopFinder& stops) {
  const char* q = stops.Next(p, end, /*with_high=*/false);
  if (q != end && *q == '"') return q + 1;
  return CheckedEscapes(q, end, stops);
}

class StringDecoder {
 public:
  // How a scan of the string's bytes stopped.
  enum class End : uint8_t {
    kClosed,    // at its closing quote, consumed: text() holds the string
    kNeedMore,  // the chunk is used up inside the string
    kBadByte,   // a syntax error at bad_byte(), met failure() ("in string
                // literal", ...)
    kTooLong,   // the text decodes to more than the cap
  };

  // A string begins at `p`, right after its opening quote. With `decode`
  // its text is decoded, else its bytes are only checked. `cap` is the most
  // bytes the text may decode to: past it the scan ends in kTooLong or,
  // with `stop_at_cap`, decoding stops and the rest is only checked
  // (decoded_whole() says so once the string is closed).
  void Begin(const char* p, bool decode, size_t cap, bool stop_at_cap) {
    // A buffer grown for a long text is not kept for the next one.
    if (buf_.capacity() > kKeptCapacity) std::string().swap(buf_);
    decode_ = decode;
    buffered_ = false;
    stopped_ = false;
    start_ = p;
    cap_ = cap;
    stop_at_cap_ = stop_at_cap;
  }

  // Scans from `p` up to `end`, the chunk's end (which `stops` classifies),
  // leaving `p` where it stopped: past the closing quote, at `end`, or past
  // the offending byte. The
  // text so far is checked against the cap before each byte that could
  // fail the string and at the chunk's end, so that where the chunks are
  // cut changes nothing.
  End Scan(const char*& p, const char* end, StopFinder& stops);

  // After kClosed, decoding: the text, a view of the chunk when it lies
  // whole in it and needs no decoding (in_chunk()), else of the decoder's
  // buffer, valid until the next Begin().
  std::string_view text() const { return text_; }
  bool in_chunk() const { return !buffered_; }
  // After kClosed, decoding, with !in_chunk(): the decoded text handed over
  // with the buffer that holds it, so that a long text is never copied;
  // text() is empty afterwards.
  std::string TakeBuffer() {
    text_ = {};
    return std::move(buf_);
  }
  // After kClosed: the whole text was decoded (no cap stopped it).
  bool decoded_whole() const { return !stopped_; }

  // After kBadByte: the byte and where it was met.
  uint8_t bad_byte() const { return bad_byte_; }
  const char* failure() const { return failure_; }

 private:
  End Buffered(const char*& p, const char* end, StopFinder& stops);
  void DecodeRun(const char*& p, const char* end, StopFinder& stops);
  bool Byte(uint8_t c);
  void WholeEscapes(const char*& p, const char* end);
  void Unit(uint32_t unit);
  // An escape of one letter, decoded: a high surrogate waiting before it
  // becomes U+FFFD.
  void Short(char decoded) {
    if (high_ != 0) buf_.append(utf8::kReplacement);
    high_ = 0;
    buf_.push_back(decoded);
  }
  bool WithinCap();
  End Bad(uint8_t c, const char* where) {
    bad_byte_ = c;
    failure_ = where;
    return End::kBadByte;
  }

  static constexpr size_t kKeptCapacity = size_t{64} << 10;

  bool decode_ = false;    // false: the bytes are only checked
  bool buffered_ = false;  // the text is decoded into buf_
  bool stopped_ = false;   // the cap stopped decoding
  bool stop_at_cap_ = false;
  const char* start_ = nullptr;  // where the text starts in the chunk
  size_t cap_ = SIZE_MAX;
  uint8_t escape_ = 0;  // 0 none, 1 after '\\', 2..5 after "\u" + hex digits
  uint32_t unit_ = 0;   // the \u code unit read so far
  uint32_t high_ = 0;   // a high surrogate escape waiting for its low half
  uint8_t partial_[4];  // an unfinished UTF-8 sequence
  uint8_t partial_len_ = 0;
  uint8_t partial_need_ = 0;
  std::string buf_;
  std::string_view text_;
  uint8_t bad_byte_ = 0;
  const char* failure_ = "";
};

}  // namespace vindle::json

#endif  // VINDLE_JSON_STRING_DECODER_H_

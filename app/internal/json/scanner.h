// A resumable JSON scanner: the text is pushed in chunks as it arrives and
// the scanner hands out one event at a time, with strings already decoded.
//
// The rules it reads JSON by:
//   - Only the first value counts: leading blanks, tabs, carriage returns
//     and line feeds are skipped, and nothing after the value's end is
//     examined.
//   - The whole value must be well-formed JSON (RFC 8259's grammar), with
//     at most kMaxDepth arrays and objects open at once.
//   - Strings decode as string_decoder.h says (escapes, surrogate pairs,
//     U+FFFD for what is not well-formed UTF-8).
//   - A value is complete at its last byte (the closing brace, bracket or
//     quote, the last letter of a literal), except a top-level number,
//     which ends only at the byte after it or at EndOfInput().
//   - Where the chunks are cut changes no event, text or failure.
//   - A syntax error ends the scan (kError) with the text "invalid
//     character " + QuoteChar(byte) + " " + where it was met: "looking for
//     beginning of value", "looking for beginning of object key string",
//     "after object key", "after object key:value pair", "after array
//     element", "in string literal", "in string escape code", "in \u
//     hexadecimal character escape", "in numeric literal", "after decimal
//     point in numeric literal", "in exponent of numeric literal", "in
//     literal true (expecting 'r')" and the like, and "exceeded max depth"
//     for the opening bracket or brace past kMaxDepth.
//
// Use:
//   json::Scanner s;
//   s.Feed(chunk);                       // the chunk must outlive its events
//   for (json::Event e; (e = s.Next()) != json::Event::kNeedMore;) {
//     if (e == json::Event::kDone || e == json::Event::kError) break;
//     ...                                // s.text() for kKey and kString
//   }
//   s.EndOfInput();                      // then Next() once more
//
// Texts: text() of a kKey or kString event is a view of the chunk when the
// whole text lies in it and needs no decoding (text_in_chunk()), valid until
// the chunk is used up; otherwise it is decoded into the scanner's buffer,
// valid until the next call of Next() or Feed().
//
// Size: a key or string the scanner hands out is the caller's to hold, so
// it may decode to no more than the budget of the caller's Records (Use())
// has left: past that
// the scan fails (kError with over_budget()), met before more than one
// chunk past it is buffered. It is not charged: the caller charges what it
// keeps. A key that a table matches is decoded only as far as a row's key
// could be spelled (KeyTable::longest()): a longer key names no row and the
// rest of it is only checked. Texts the scanner skips are not decoded at
// all.
//
// Skipping: right after a kKey event, SkipValue() makes the member's value
// one kSkipped event (skipped_kind() tells what it starts as); the value is
// still checked, byte for byte, but yields no other event and decodes no
// string. Right after kBeginObject or kBeginArray, SkipRest() does the same
// for the rest of that container, without any event.
//
// Known keys: MatchKeys(table) right after an object's kBeginObject (or
// after an event that leaves that object innermost again) makes the scanner
// match the object's keys against the table itself (KeyTable::Match)
// instead of reporting kKey. What becomes of a member's value depends on
// its kind (KindBit) and the row its key matched: a kind in the row's
// `report` is handed out as usual, with member() telling the row; a kind in
// `quiet` is skipped without an event, and when it is an array and
// `elements` is not zero, each element of a kind outside `elements` is one
// kSkipped event (skipped_element(), member()); any other kind is one
// kSkipped event with member(). The value of a key that matches no row is
// skipped without an event. Skipped values are checked like any other, at
// the speed of a scan that reports nothing. The table holds until its
// object closes or MatchKeys is called again. Keys are expected in the
// order of the table's rows (the order a writer declares its fields in):
// the row after the last one matched (MatchKeys' `next` at first) is tried
// first, as the bytes `"key":`, and any other key costs one lookup more.
//
// Records: when the array value of a row with `records` is handed out
// (kBeginArray), each of its elements that is an object becomes a record in
// the caller's Records (records.h, lent with Use()) without any event: its
// keys are matched against `records`, and a string of a row with `slot`
// (and its kind in `report`) that lies whole in the chunk as plain ASCII
// without escapes has its place in the stream (a Position, charged its
// size) put in that slot of the record without an event. Any other string
// of such a row (escapes, bytes of 0x80 or above, cut by a chunk's end) is
// handed out as kString with member(), for the caller to keep and place in
// the record being filled itself. A null element is a record with all slots
// empty, also without an event; an element of any other kind is one
// kSkipped event (skipped_record()). The array's end is reported as usual.
// The records of the last records array stay until the next one begins or
// the caller clears them. Records do not nest: a records row belongs in a
// table of objects that are not records. A record or slot text past the
// budget fails the scan (kError with over_budget()).

#ifndef VINDLE_JSON_SCANNER_H_
#define VINDLE_JSON_SCANNER_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "app/internal/json/blocks.h"
#include "app/internal/json/key_table.h"
#include "app/internal/json/records.h"
#include "app/internal/json/string_decoder.h"

namespace vindle::json {

enum class Event : uint8_t {
  kNeedMore,     // every byte fed so far is consumed: feed the next chunk
  kDone,         // the first value is complete (and stays so)
  kError,        // a syntax error (and stays so): error()
  kBeginObject,  // '{'
  kEndObject,    // '}'
  kBeginArray,   // '['
  kEndArray,     // ']'
  kKey,          // an object key: text()
  kString,       // a string value: text()
  kNumber,       // a number (its digits are checked, not converted)
  kTrue,
  kFalse,
  kNull,
  kSkipped,  // a value skipped by SkipValue(): skipped_kind()
};

inline constexpr size_t kMaxDepth = 10000;

class Scanner {
 public:
  Scanner();
  Scanner(const Scanner&) = delete;
  Scanner& operator=(const Scanner&) = delete;

  // Hands over the next bytes. The previous chunk must be used up (Next()
  // returned kNeedMore); `chunk` must stay valid until it is.
  void Feed(std::string_view chunk);

  // The stream has ended: a top-level number that is whole becomes complete.
  // Call Next() afterwards for its event.
  void EndOfInput();

  // The next event.
  Event Next();

  // The decoded text of the last kKey or kString, valid until the next call
  // of Next() or Feed().
  std::string_view text() const { return text_; }
  // text() lies in the chunk being scanned (not in the scanner's buffer).
  bool text_in_chunk() const { return text_in_chunk_; }
  // text() as a string of its own: the scanner's buffer itself when the
  // text was decoded into it (so that a long text is never copied), a copy
  // of the chunk's bytes otherwise. text() is empty afterwards.
  std::string TakeText() {
    if (text_in_chunk_) {
      std::string copy(text_);
      text_ = {};
      return copy;
    }
    text_ = {};
    return string_.TakeBuffer();
  }

  // Right after kKey: the member's value becomes one kSkipped event.
  void SkipValue() { hooks_ |= kSkipNext; }
  // Right after kBeginObject or kBeginArray: the rest of the container is
  // checked without events.
  void SkipRest();

  // What the last skipped value starts as: kBeginObject, kBeginArray,
  // kString, kNumber, kTrue, kFalse or kNull.
  Event skipped_kind() const { return skipped_kind_; }

  // Right after kBeginObject, or when that object is innermost again: its
  // keys are matched against `table` (which must outlive the object), the
  // row `next` expected first (after a member's value, the row after it).
  void MatchKeys(const KeyTable& table, size_t next = 0) {
    members_ = &table;
    members_depth_ = depth_;
    next_row_ = next;
    if (records_ != nullptr) records_->Leave();
  }
  // The row of the table whose member the last value event or kSkipped
  // belongs to.
  size_t member() const { return member_; }
  // The last kSkipped is an element of a quiet array, not the member's value.
  bool skipped_element() const { return skipped_ == kSkippedElement; }
  // The last kSkipped is an element of a records array (neither an object
  // nor null).
  bool skipped_record() const { return skipped_ == kSkippedRecord; }

  // Lends the scan the caller's records and budget (records.h): where the
  // records of records arrays go, and what they, their texts and the texts
  // handed out may take. Without it no text is limited, and no table may
  // have a records row. `records` must outlive the scan.
  void Use(Records* records) { records_ = records; }
  // The offset in the stream of the first byte of the chunk being scanned.
  uint64_t chunk_offset() const { return chunk_offset_; }
  // The scan failed on the budget.
  bool over_budget() const { return over_budget_; }

  // Whether a non-blank byte has been met.
  bool started() const { return started_; }
  // The value is complete.
  bool done() const { return state_ == kDone; }
  // The syntax error, once Next() returned kError.
  const std::string& error() const { return error_; }
  // Containers open at the current position.
  size_t depth() const { return depth_; }

 private:
  enum State : uint8_t {
    kValue,         // a value must start here
    kValueOrClose,  // just after '['
    kKeyOrClose,    // just after '{'
    kKeyStart,      // after ',' in an object
    kColon,         // after a key
    kNext,          // after a value inside a container (the states up to
                    // here lie between tokens)
    kString,
    kNumber,
    kLiteral,
    kDone,
    kFailed,
  };

  enum NumberState : uint8_t {
    kNeg,        // after '-'
    kZero,       // after a leading '0'
    kInt,        // in the integer digits
    kDot,        // after '.'
    kFraction,   // in the fraction digits
    kExp,        // after 'e' or 'E'
    kExpSign,    // after the exponent's sign
    kExpDigits,  // in the exponent digits
  };

  // What a step of the walk came to: an event to hand out, or none yet
  // (the walk goes on where it is).
  class Step {
   public:
    constexpr Step(Event e) : value_(static_cast<uint8_t>(e)) {}  // NOLINT
    static constexpr Step None() { return Step(kNone); }
    bool is_none() const { return value_ == kNone; }
    Event event() const { return static_cast<Event>(value_); }

   private:
    static constexpr uint8_t kNone = 0xFF;
    explicit constexpr Step(uint8_t v) : value_(v) {}
    uint8_t value_;
  };

  Step Fail(uint8_t c, std::string_view context);
  Step OverBudget();
  // The walk stops at `p` with `e`.
  Event At(const char* p, Step e) {
    p_ = p;
    return e.event();
  }
  // A value (or key) has ended; whether its event is to be reported.
  bool EndValue();
  bool ValueEnded(const char*& p, const char* end);
  Step HandOut(Step e);
  // The member whose key was matched last is left, its value pending, to
  // the general form of a value's start.
  Step MemberLeft() {
    hooks_ |= kMemberPending;
    state_ = kValue;
    return Step::None();
  }
  // After a value inside a container, a comma leads to a key in an object,
  // to a value in an array.
  void AfterComma(bool in_object) { state_ = in_object ? kKeyStart : kValue; }
  void AfterComma() { AfterComma(IsObject(depth_ - 1)); }
  // A comma at `p` (before `end`) after such a value: taken, and whether
  // there was one; `in_object` when the container is known to be one.
  bool TakeComma(const char*& p, const char* end, bool in_object) {
    if (p == end || *p != ',') return false;
    ++p;
    AfterComma(in_object);
    return true;
  }
  bool TakeComma(const char*& p, const char* end) {
    if (p == end || *p != ',') return false;
    ++p;
    AfterComma();
    return true;
  }
  // The text of the string whose text starts at `p` ends at the quote
  // returned when it lies whole before `end` as plain ASCII, without
  // escapes or control bytes; nullptr otherwise.
  __attribute__((always_inline)) const char* PlainEnd(const char* p,
                                                      const char* end) {
    const char* q = stops_.Next(p, end, /*with_high=*/true);
    return q != end && *q == '"' ? q : nullptr;
  }
  template <bool kTables>
  Event Walk();
  template <bool kTables>
  bool StartValue(uint8_t c);
  Step MemberValue(const char*& p, const char* end);
  void ChooseMember(uint8_t kind);
  const char* QuietArray(const char* p, const char* end, uint8_t elements);
  void BeginString(const char* p, bool key);
  Step KeyEnded(const char*& p, const char* end, bool matched, bool named);
  template <bool kTables>
  Step LiteralEnded(const char*& p, const char* end, Event literal);
  bool NumberWhole() const;
  template <bool kTables>
  Step Open(uint8_t c);
  bool BeginRecord();
  template <bool kTables>
  Step Close();
  template <bool kTables>
  Step CloseAt(const char*& p, const char* end);
  Step InNumber();
  Step InLiteral();
  bool IsObject(size_t level) const {
    return (kinds_[level >> 6] >> (level & 63)) & 1;
  }

  // What the caller's budget lets a text handed out take.
  size_t TextCap() const {
    return records_ == nullptr ? SIZE_MAX : records_->budget();
  }

  // The chunk in hand, and where the next stops in it are.
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  StopFinder stops_;

  State state_ = kValue;
  bool started_ = false;
  bool ended_ = false;  // EndOfInput() was called
  // What the next value's start must look at, besides what it is: one
  // byte, so that a scan without tables tests once.
  enum Hook : uint8_t {
    kSkipNext = 1,       // the value becomes one kSkipped event
    kMemberPending = 2,  // a matched key waits for its value
    kWatching = 4,       // inside a quiet array whose elements are checked
  };
  uint8_t hooks_ = 0;
  bool skipping_ = false;
  size_t skip_base_ = 0;  // skipping ends when a value ends at this depth
  Event skipped_kind_ = Event::kNull;

  // Known keys of the object at members_depth_.
  const KeyTable* members_ = nullptr;
  size_t members_depth_ = SIZE_MAX;
  size_t member_ = 0;    // the row matched, or members_->size()
  size_t next_row_ = 0;  // the row whose key is expected next
  enum Skipped : uint8_t { kSkippedValue, kSkippedElement, kSkippedRecord };
  Skipped skipped_ = kSkippedValue;

  // The records array whose elements are at records_depth_ (SIZE_MAX: none).
  size_t records_depth_ = SIZE_MAX;
  const KeyTable* records_table_ = nullptr;
  Records* records_ = nullptr;  // the caller's
  bool over_budget_ = false;
  // While kWatching: the depth and the kinds of the elements that pass.
  size_t watch_depth_ = SIZE_MAX;
  uint8_t watch_kinds_ = 0;

  size_t depth_ = 0;
  uint64_t kinds_[(kMaxDepth + 1 + 63) / 64];  // bit set: object, clear: array

  // The string in progress, and the last text handed out.
  alignas(64) StringDecoder string_;
  bool in_key_ = false;
  bool matched_key_ = false;  // a key the table of its object matches
  std::string_view text_;
  bool text_in_chunk_ = true;

  NumberState number_ = kZero;
  const char* literal_ = nullptr;  // "true", "false" or "null"
  uint8_t literal_pos_ = 0;
  Event literal_event_ = Event::kNull;

  std::string error_;

  // Where the chunk in hand starts, in memory and in the stream.
  const char* chunk_ = nullptr;
  uint64_t chunk_offset_ = 0;
  uint64_t place_bias_ = 0;  // a byte's address plus this is its offset
};

// The offending byte as a syntax error shows it, quotes included.
std::string QuoteChar(uint8_t c);

}  // namespace vindle::json

#endif  // VINDLE_JSON_SCANNER_H_

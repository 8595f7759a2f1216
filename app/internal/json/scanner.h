// A resumable JSON scanner: the body is pushed in chunks as it arrives and
// the scanner hands out one event at a time, with strings already decoded.
// The rules it checks and decodes by (well-formedness, nesting depth, how a
// string decodes, when a value is complete, the failure texts, how a key
// folds) are the directory document's: directory/decoder.h states them.
// This header states only how the scanner is driven.
//
// Only the first JSON value counts; nothing after its end is examined.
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
// Where the chunks are cut changes no event, text or failure.
//
// Texts: text() of a kKey or kString event is a view of the chunk when the
// whole text lies in it and needs no decoding (text_in_chunk()), valid until
// the chunk is used up; otherwise it is decoded into the scanner's buffer,
// valid until the next call of Next() or Feed().
//
// Size: a key or string the scanner hands out is the caller's to hold, so
// it may decode to no more than the budget (below) has left: past that the
// scan fails (kError with over_budget()), met before more than one chunk
// past it is buffered. It is not charged: the caller charges what it keeps.
// A key that a table matches is decoded only as far as a row's key could be
// spelled (KeyTable::longest()): a longer key names no row and the rest of
// it is only checked. Texts the scanner skips are not decoded at all.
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
// (kBeginArray), each of its elements that is an object becomes a record
// without any event: its keys are matched against `records`, and a string
// of a row with `slot` (and its kind in `report`) that lies whole in the
// chunk as plain ASCII without escapes goes to that slot of the record
// (record(i)[slot - 1], a view of the chunk) without an event. Any other
// string of such a row (escapes, bytes of 0x80 or above, cut by a chunk's
// end) is handed out as kString with member(), for the caller to store in
// current_record() (a copy unless text_in_chunk()). A null element is a
// record with all slots empty, also without an event; an element of any
// other kind is one kSkipped event (skipped_record()). The array's end is
// reported as usual. The records of the last records array stay until the
// next one begins or ClearRecords(). Records do not nest: a records row
// belongs in a table of objects that are not records.
//
// Budget: SetBudget(bytes, per_record) limits what records take: each record
// costs `per_record`, each text the scanner stores in a slot its size, and
// Charge(n) takes n for what the caller keeps (the texts it stores in
// slots among them). A record or slot text past the budget fails the scan
// (kError with over_budget()); Charge says false and takes nothing. No
// limit by default.

#ifndef VINDLE_JSON_SCANNER_H_
#define VINDLE_JSON_SCANNER_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/json/blocks.h"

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

// The kinds of JSON value, one bit each, for a table of known keys.
inline constexpr uint8_t kObjectKind = 1;
inline constexpr uint8_t kArrayKind = 2;
inline constexpr uint8_t kStringKind = 4;
inline constexpr uint8_t kNumberKind = 8;
inline constexpr uint8_t kBoolKind = 16;
inline constexpr uint8_t kNullKind = 32;

// The kind of the value whose first byte is `c`, or 0 when no value starts
// with it.
inline uint8_t KindBit(uint8_t c) {
  switch (c) {
    case '{':
      return kObjectKind;
    case '[':
      return kArrayKind;
    case '"':
      return kStringKind;
    case 't':
    case 'f':
      return kBoolKind;
    case 'n':
      return kNullKind;
    default:
      return c == '-' || (c >= '0' && c <= '9') ? kNumberKind : 0;
  }
}

class KeyTable;

// One known key of an object, and what becomes of its value, by kind.
struct Member {
  std::string_view key;  // ASCII
  uint8_t report = 0;    // kinds handed out as events
  uint8_t quiet = 0;     // kinds skipped without an event
  uint8_t elements = 0;  // of a quiet array: element kinds that pass
  // In a record: a string (a kind in `report`) goes to this slot (1 on) of
  // the record when it can, without an event; 0: none.
  uint8_t slot = 0;
  // A reported array: its object elements are records with these keys.
  const KeyTable* records = nullptr;
};

// Whether `a` and `b` hold the same bytes: keys are short, so eight bytes
// at a time, without a library call.
inline bool SameKey(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  if (n < 8) {
    for (size_t i = 0; i < n; ++i) {
      if (a[i] != b[i]) return false;
    }
    return true;
  }
  auto word = [](const char* p) {
    uint64_t w;
    std::memcpy(&w, p, sizeof w);
    return w;
  };
  for (size_t i = 0; i + 8 < n; i += 8) {
    if (word(a.data() + i) != word(b.data() + i)) return false;
  }
  return word(a.data() + n - 8) == word(b.data() + n - 8);
}

// The known keys of one kind of object, indexed for matching: made once,
// used for every object of that kind.
class KeyTable {
 public:
  // `rows` (at most 254) must outlive the table.
  explicit KeyTable(std::span<const Member> rows);

  const Member& operator[](size_t i) const { return rows_[i]; }
  size_t size() const { return rows_.size(); }
  // The slots of a record with these keys: the highest row's `slot`.
  size_t slots() const { return slots_; }
  // The most bytes a key that folds to a row's key can decode to: a longer
  // key names no row.
  size_t longest() const { return longest_; }

  // Whether the 32 bytes at `p` (all readable) start with `"key":` of row
  // `i` (i < size()); never for a key longer than 29 bytes.
  bool Starts(size_t i, const char* p) const {
    const Prefix& x = prefixes_[i];
    return x.mask != 0 && SameBytes32(p, x.bytes, x.mask);
  }
  // How many bytes Starts() matched.
  size_t StartSize(size_t i) const { return prefixes_[i].size; }

  // The row whose key `key` is: the first row whose key it is byte for
  // byte, or failing that the first it folds to (directory/decoder.h);
  // size() when none.
  size_t Match(std::string_view key) const {
    const uint8_t slot = exact_[Slot(key)];
    if (slot != 0 && slot != kSeveral) {
      if (SameKey(key, rows_[slot - 1].key)) return slot - 1;
    }
    return MatchSlowly(key, slot == kSeveral);
  }

 private:
  size_t MatchSlowly(std::string_view key, bool several) const;

  static size_t Slot(std::string_view key) {
    if (key.empty()) return 0;
    return (key.size() + 7 * static_cast<uint8_t>(key[0]) +
            31 * static_cast<uint8_t>(key[key.size() / 2])) &
           63;
  }
  static constexpr uint8_t kSeveral = 255;

  // `"key":` of a row, for Starts().
  struct Prefix {
    char bytes[32];
    uint32_t mask;  // bit i: byte i is part of it; 0 for a long key
    uint32_t size;
  };

  std::span<const Member> rows_;
  std::vector<Prefix> prefixes_;
  size_t slots_ = 0;
  size_t longest_ = 0;
  // By Slot() of the exact key: 0 none, the row + 1, or kSeveral.
  uint8_t exact_[64] = {};
};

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
    slots_ = nullptr;
  }
  // The row of the table whose member the last value event or kSkipped
  // belongs to.
  size_t member() const { return member_; }
  // The last kSkipped is an element of a quiet array, not the member's value.
  bool skipped_element() const { return skipped_ == kSkippedElement; }
  // The last kSkipped is an element of a records array (neither an object
  // nor null).
  bool skipped_record() const { return skipped_ == kSkippedRecord; }

  // The records of the current (or last) records array: how many, and the
  // slots of record i, valid until the next record begins.
  size_t records() const { return record_count_; }
  std::span<std::string_view> record(size_t i) {
    return {record_slots_.data() + i * stride_, stride_};
  }
  // The slots of the record being scanned (during one of its events).
  std::span<std::string_view> current_record() {
    return {slots_, stride_};
  }
  // Forgets the records: the next records array, or none, starts afresh.
  void ClearRecords() {
    record_count_ = 0;
    slots_ = nullptr;
  }

  // What records may still take, and what each record costs.
  void SetBudget(size_t bytes, size_t per_record) {
    budget_ = bytes;
    record_cost_ = per_record;
  }
  void SetBudget(size_t bytes) { budget_ = bytes; }
  size_t budget() const { return budget_; }
  // Takes `bytes` off the budget; false, taking nothing, when it has less.
  bool Charge(size_t bytes) {
    if (bytes > budget_) return false;
    budget_ -= bytes;
    return true;
  }
  // The scan failed on the budget.
  bool over_budget() const { return over_budget_; }
  // text() lies in the chunk being scanned (not in the scanner's buffer).
  bool text_in_chunk() const { return !buffered_; }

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

  Event Fail(uint8_t c, std::string_view context);
  Event OverBudget();
  void StopDecoding();
  bool WithinCap();
  // A value (or key) has ended; whether its event is to be reported.
  bool EndValue();
  template <bool kTables>
  Event Fast();
  Event Members(const char*& p);
  const char* QuietArray(const char* p, uint8_t elements);
  Event Step();
  Event Structural(uint8_t c);
  Event BeginValue(uint8_t c);
  void BeginString(bool key);
  bool NumberWhole() const;
  void MatchMember();
  void ChooseMember(uint8_t kind);
  template <bool kTables>
  Event Open(uint8_t c);
  Event BeginRecord();
  Event NullRecord();
  std::string_view* NewRecord();
  Event Close();
  Event Closed(Event e);
  Event StringEvent();
  Event InString();
  Event InNumber();
  Event InLiteral();
  bool StringByte(uint8_t c);
  void DecodeRun();
  const char* NextStop(const char* p, bool with_high);
  bool IsObject(size_t level) const {
    return (kinds_[level >> 6] >> (level & 63)) & 1;
  }

  // The chunk in hand.
  const char* p_ = nullptr;
  const char* end_ = nullptr;
  // The classified block: masks of the 64 bytes at block_.
  const char* block_ = nullptr;
  BlockMasks masks_;
  BlockClassifier classify_;

  State state_ = kValue;
  bool started_ = false;
  bool ended_ = false;  // EndOfInput() was called
  // What the next value's start must look at, besides what it is: one
  // byte, so that a scan without tables tests once, as it always did.
  enum Hook : uint8_t {
    kSkipNext = 1,  // the value becomes one kSkipped event
    kMemberPending = 2,  // a matched key waits for its value
    kWatching = 4,  // inside a quiet array whose elements are checked
  };
  uint8_t hooks_ = 0;
  bool skipping_ = false;
  size_t skip_base_ = 0;  // skipping ends when a value ends at this depth
  Event skipped_kind_ = Event::kNull;

  // Known keys of the object at members_depth_.
  const KeyTable* members_ = nullptr;
  size_t members_depth_ = SIZE_MAX;
  size_t member_ = 0;            // the row matched, or members_->size()
  size_t next_row_ = 0;          // the row whose key is expected next
  enum Skipped : uint8_t { kSkippedValue, kSkippedElement, kSkippedRecord };
  Skipped skipped_ = kSkippedValue;

  // The records array whose elements are at records_depth_ (SIZE_MAX: none).
  size_t records_depth_ = SIZE_MAX;
  const KeyTable* records_table_ = nullptr;
  // Their slots, stride_ per record; slots_ of the record being scanned.
  std::vector<std::string_view> record_slots_;
  size_t record_count_ = 0;
  size_t stride_ = 0;
  std::string_view* slots_ = nullptr;
  size_t budget_ = SIZE_MAX;
  size_t record_cost_ = 0;
  bool over_budget_ = false;
  // While kWatching: the depth and the kinds of the elements that pass.
  size_t watch_depth_ = SIZE_MAX;
  uint8_t watch_kinds_ = 0;

  size_t depth_ = 0;
  uint64_t kinds_[(kMaxDepth + 1 + 63) / 64];  // bit set: object, clear: array

  // String in progress.
  bool in_key_ = false;
  bool decode_ = false;          // false while skipping: only checked
  bool buffered_ = false;        // decoded text goes to buf_
  const char* start_ = nullptr;  // where the text starts in the chunk
  uint8_t escape_ = 0;  // 0 none, 1 after '\\', 2..5 after "\u" + hex digits
  uint32_t unit_ = 0;   // the \u code unit read so far
  uint32_t high_ = 0;   // a high surrogate escape waiting for its low half
  uint8_t partial_[4];  // an unfinished UTF-8 sequence
  uint8_t partial_len_ = 0;
  uint8_t partial_need_ = 0;
  bool matched_key_ = false;  // a key the table of its object matches
  bool unnamed_ = false;      // a key too long to name a row
  size_t cap_ = SIZE_MAX;     // the most the text may decode to
  std::string buf_;
  std::string_view text_;

  NumberState number_ = kZero;
  const char* literal_ = nullptr;  // "true", "false" or "null"
  uint8_t literal_pos_ = 0;
  Event literal_event_ = Event::kNull;

  std::string error_;
};

// The offending byte as a syntax error shows it, quotes included.
std::string QuoteChar(uint8_t c);

}  // namespace vindle::json

#endif  // VINDLE_JSON_SCANNER_H_

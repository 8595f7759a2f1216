#include "app/internal/json/scanner.h"

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>

#include "app/internal/base/ascii.h"
#include "app/internal/base/utf8.h"

namespace vindle::json {
namespace {

// Returned by the steps of Next() that produced no event to report.
constexpr Event kNoEvent = static_cast<Event>(255);
// Returned by Members() when a general step must go on from where it
// stopped.
constexpr Event kStep = static_cast<Event>(254);

bool IsSpace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// True when `key` equals the ASCII `name` under simple case folding: ASCII
// letters in either case, U+017F LATIN SMALL LETTER LONG S for 's' and
// U+212A KELVIN SIGN for 'k'.
bool FoldedEqual(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char n : name) {
    if (i >= key.size()) return false;
    const char want = AsciiLower(n);
    if (AsciiLower(key[i]) == want) {
      i += 1;
    } else if (want == 's' && key.compare(i, 2, "\xC5\xBF") == 0) {
      i += 2;
    } else if (want == 'k' && key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

}  // namespace

std::string QuoteChar(uint8_t c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
  }
  char buf[16];
  if (c < 0x20 || c == 0x7f) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  } else if (c < 0x80) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else if (c <= 0xA0 || c == 0xAD) {
    std::snprintf(buf, sizeof buf, "'\\u00%02x'", c);
  } else {
    std::snprintf(buf, sizeof buf, "'%c%c'", 0xC0 | (c >> 6),
                  0x80 | (c & 0x3F));
  }
  return buf;
}

Scanner::Scanner() : classify_(ChosenClassifier()) {
  std::memset(kinds_, 0, sizeof kinds_);
}

void Scanner::Feed(std::string_view chunk) {
  p_ = chunk.data();
  end_ = p_ + chunk.size();
  // A new chunk may sit where the last one was: its classification is stale.
  block_ = nullptr;
}

void Scanner::EndOfInput() { ended_ = true; }

void Scanner::SkipRest() {
  skipping_ = true;
  skip_base_ = depth_ - 1;
  if (members_depth_ >= depth_) members_depth_ = SIZE_MAX;
}

Event Scanner::Fail(uint8_t c, std::string_view context) {
  error_ = "invalid character " + QuoteChar(c) + " ";
  error_ += context;
  state_ = kFailed;
  return Event::kError;
}

Event Scanner::OverBudget() {
  error_ = "records over budget";
  over_budget_ = true;
  state_ = kFailed;
  return Event::kError;
}

bool Scanner::EndValue() {
  state_ = depth_ == 0 ? kDone : kNext;
  if (!skipping_) return true;
  if (depth_ == skip_base_) {
    skipping_ = false;
    hooks_ &= ~kWatching;
  }
  return false;
}

KeyTable::KeyTable(std::span<const Member> rows)
    : rows_(rows), prefixes_(rows.size()) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string_view key = rows[i].key;
    uint8_t& slot = exact_[Slot(key)];
    slot = slot == 0 ? static_cast<uint8_t>(i + 1) : kSeveral;
    slots_ = std::max<size_t>(slots_, rows[i].slot);
    size_t spelled = 0;  // the longest spelling that folds to the key
    for (char c : key) {
      const char lower = AsciiLower(c);
      spelled += lower == 'k' ? 3 : lower == 's' ? 2 : 1;
    }
    longest_ = std::max(longest_, spelled);

    // `"key":` as it stands in a compact document, for a key that needs no
    // escape; only for the first row of a key, as Match() finds.
    Prefix& x = prefixes_[i];
    std::memset(x.bytes, 0, sizeof x.bytes);
    x.mask = 0;
    x.size = 0;
    bool plain = key.size() + 3 <= sizeof x.bytes;
    for (char c : key) {
      if (c < 0x20 || c > 0x7E || c == '"' || c == '\\') plain = false;
    }
    for (size_t j = 0; j < i; ++j) {
      if (rows[j].key == key) plain = false;
    }
    if (!plain) continue;
    x.bytes[0] = '"';
    std::memcpy(x.bytes + 1, key.data(), key.size());
    x.bytes[key.size() + 1] = '"';
    x.bytes[key.size() + 2] = ':';
    x.size = static_cast<uint32_t>(key.size() + 3);
    x.mask = x.size == 32 ? ~uint32_t{0} : (uint32_t{1} << x.size) - 1;
  }
}

// No row's key has the slot of `key` alone: the exact matches when
// `several` rows share it, then the case-folded ones.
size_t KeyTable::MatchSlowly(std::string_view key, bool several) const {
  const size_t n = rows_.size();
  size_t i = 0;
  if (several) {
    while (i < n && !SameKey(key, rows_[i].key)) ++i;
    if (i < n) return i;
  }
  i = 0;
  while (i < n && !FoldedEqual(key, rows_[i].key)) ++i;
  return i;
}

// The key in text_ belongs to an object with a table: the row it names.
inline void Scanner::MatchMember() {
  member_ = unnamed_ ? members_->size() : members_->Match(text_);
  unnamed_ = false;
  hooks_ |= kMemberPending;
}

// The value of the member matched last starts, as `kind`: reported as
// usual (an array of records makes its elements records), skipped quietly,
// or skipped as one kSkipped event (kSkipNext).
void Scanner::ChooseMember(uint8_t kind) {
  hooks_ &= ~kMemberPending;
  skipped_ = kSkippedValue;
  if (member_ < members_->size()) {
    const Member& m = (*members_)[member_];
    if (m.report & kind) {
      if (kind == kArrayKind && m.records != nullptr) {
        records_depth_ = depth_ + 1;
        records_table_ = m.records;
        stride_ = m.records->slots();
        ClearRecords();
      }
      return;
    }
    if (!(m.quiet & kind)) {
      hooks_ |= kSkipNext;
      return;
    }
    if (kind == kArrayKind && m.elements != 0) {
      hooks_ |= kWatching;
      watch_depth_ = depth_ + 1;
      watch_kinds_ = m.elements;
    }
  }
  skipping_ = true;
  skip_base_ = depth_;
}

bool Scanner::NumberWhole() const {
  return number_ == kZero || number_ == kInt || number_ == kFraction ||
         number_ == kExpDigits;
}

Event Scanner::Next() {
  for (;;) {
    // A table is set only between calls, and only cleared inside them; the
    // same for an array of records.
    Event e = (members_depth_ & records_depth_) == SIZE_MAX ? Fast<false>()
                                                            : Fast<true>();
    if (e != kNoEvent) return e;
    e = Step();
    if (e != kNoEvent) return e;
  }
}

// The common grammar of a compact document in one loop: plain keys and
// texts that need no decoding, braces, brackets, colons and commas. Stops,
// with kNoEvent, at anything else; Step() then takes one general step.
// Made twice: kTables, for while an object has a table of known keys or an
// array holds records, runs the members of such objects in a loop of their
// own (Members()) and begins records; the other is the loop of a scan
// without them, which every key it reports leaves.
template <bool kTables>
Event Scanner::Fast() {
  const char* p = p_;
  const char* const end = end_;
  Event e = kNoEvent;
  while (p != end) {
    const auto c = static_cast<uint8_t>(*p);
    if (state_ > kNext) break;  // inside a token, done or failed
    if (IsSpace(c)) {           // between tokens of a pretty-printed text
      ++p;
      continue;
    }
    switch (state_) {
      case kKeyOrClose:
        if (c == '}') goto close;
        [[fallthrough]];
      case kKeyStart: {
        if constexpr (kTables) {
          if (depth_ == members_depth_ && !skipping_) {
            e = Members(p);
            if (e == kNoEvent) continue;
            if (e == kStep) e = kNoEvent;
            goto out;
          }
        }
        if (c != '"') goto out;
        const char* q = NextStop(p + 1, /*with_high=*/true);
        if (q == end || *q != '"') goto out;
        text_ = std::string_view(p + 1, static_cast<size_t>(q - p - 1));
        p = q + 1;
        if (p != end && *p == ':') {
          ++p;
          state_ = kValue;
        } else {
          state_ = kColon;
        }
        if (!skipping_) {
          buffered_ = false;
          if (!kTables || depth_ != members_depth_) {
            e = text_.size() > budget_ ? OverBudget() : Event::kKey;
            goto out;
          }
          MatchMember();
        }
        continue;
      }
      case kValueOrClose:
        if (c == ']') goto close;
        [[fallthrough]];
      case kValue: {
        if (hooks_ != 0 || depth_ == 0) {
          if (hooks_ & kMemberPending) {
            const uint8_t kind = KindBit(c);
            if (kind == 0) goto out;  // BeginValue() fails
            ChooseMember(kind);
          }
          if ((hooks_ & kSkipNext) || depth_ == 0) goto out;
          // An element of a checked array whose kind does not pass: one
          // event.
          if ((hooks_ & kWatching) && depth_ == watch_depth_ &&
              !(watch_kinds_ & KindBit(c))) {
            goto out;
          }
        }
        // An element of an array of records: an object begins a record;
        // anything else takes a general step.
        if (kTables && depth_ == records_depth_ && c != '{') goto out;
        if (c == '"') {
          const char* q = NextStop(p + 1, /*with_high=*/!skipping_);
          if (q == end || *q != '"') goto out;
          text_ = std::string_view(p + 1, static_cast<size_t>(q - p - 1));
          p = q + 1;
          const bool report = EndValue();
          if (p != end && *p == ',') {
            ++p;
            state_ = IsObject(depth_ - 1) ? kKeyStart : kValue;
          }
          if (report) {
            buffered_ = false;
            e = text_.size() > budget_ ? OverBudget() : Event::kString;
            goto out;
          }
          continue;
        }
        if (c != '{' && c != '[') goto out;
        if (depth_ >= kMaxDepth) goto out;
        ++p;
        e = Open<kTables>(c);
        if (e != kNoEvent) goto out;
        continue;
      }
      case kColon:
        if (c != ':') goto out;
        ++p;
        state_ = kValue;
        continue;
      case kNext:
        if (c == ',') {
          ++p;
          state_ = IsObject(depth_ - 1) ? kKeyStart : kValue;
          continue;
        }
        if (c != (IsObject(depth_ - 1) ? '}' : ']')) goto out;
        goto close;
      default:
        goto out;
    }
  close:
    ++p;
    e = Close();
    if (kTables) e = Closed(e);
    if (state_ == kNext && p != end && *p == ',') {
      ++p;
      state_ = IsObject(depth_ - 1) ? kKeyStart : kValue;
    }
    if (e != kNoEvent) goto out;
  }
out:
  p_ = p;
  return e;
}

// A fresh record, its slots empty.
inline std::string_view* Scanner::NewRecord() {
  const size_t at = record_count_ * stride_;
  if (record_slots_.size() < at + stride_) {
    record_slots_.resize(std::max(2 * record_slots_.size(), at + stride_));
  }
  std::string_view* slots = record_slots_.data() + at;
  std::fill_n(slots, stride_, std::string_view());
  ++record_count_;
  return slots;
}

// The elements of a quiet array from `p` (after its '['), when each is a
// text that needs no escape or null, of the kinds `elements` lets pass, and
// the array ends in the chunk: where it ends. Otherwise nullptr.
inline const char* Scanner::QuietArray(const char* p, uint8_t elements) {
  const char* const end = end_;
  if (p != end && *p == ']') return p + 1;
  for (;;) {
    if (p == end) return nullptr;
    if (*p == '"' && (elements & kStringKind)) {
      const char* q = NextStop(p + 1, /*with_high=*/false);
      if (q == end || *q != '"') return nullptr;
      p = q + 1;
    } else if (*p == 'n' && (elements & kNullKind) && end - p >= 4 &&
               std::memcmp(p, "null", 4) == 0) {
      p += 4;
    } else {
      return nullptr;
    }
    if (p == end) return nullptr;
    if (*p == ']') return p + 1;
    if (*p != ',') return nullptr;
    ++p;
  }
}

// The members of an object whose keys the table matches, from a key on
// (state_ kKeyOrClose or kKeyStart at p, not skipping), one after another:
// the key expected next is compared as bytes (any other is matched as
// usual), and a plain text (stored in its slot, skipped or handed out) or a
// quiet null is dealt with here. Anything else leaves to the loop around
// with the state it would have set: kNoEvent once something was consumed,
// kStep (a general step) when nothing was.
inline __attribute__((always_inline)) Event Scanner::Members(const char*& p) {
  const char* const end = end_;
  const char* const start = p;
  const KeyTable& t = *members_;
  for (;;) {
    size_t row = next_row_;
    if (row < t.size() && end - p >= 32 && t.Starts(row, p)) {
      p += t.StartSize(row);
    } else {
      if (p == end || *p != '"') return p == start ? kStep : kNoEvent;
      const char* q = NextStop(p + 1, /*with_high=*/true);
      if (q == end || *q != '"') return p == start ? kStep : kNoEvent;
      text_ = std::string_view(p + 1, static_cast<size_t>(q - p - 1));
      p = q + 1;
      buffered_ = false;
      row = t.Match(text_);
      if (p == end || *p != ':') {
        state_ = kColon;
        member_ = row;
        hooks_ |= kMemberPending;
        return kNoEvent;
      }
      ++p;
    }
    // The value: from here on, what is not dealt with is left as the loop
    // around would find it after the colon.
    member_ = row;
    next_row_ = row + 1;
    state_ = kValue;
    if (p == end || row >= t.size()) {
      hooks_ |= kMemberPending;
      return kNoEvent;
    }
    const Member& m = t[row];
    if (*p == '"' && (m.report & kStringKind)) {
      const char* q = NextStop(p + 1, /*with_high=*/true);
      if (q == end || *q != '"') {
        hooks_ |= kMemberPending;
        return kNoEvent;
      }
      const std::string_view text(p + 1, static_cast<size_t>(q - p - 1));
      p = q + 1;
      if (m.slot == 0 || slots_ == nullptr) {
        text_ = text;
        buffered_ = false;
        skipped_ = kSkippedValue;
        state_ = kNext;
        if (p != end && *p == ',') {
          ++p;
          state_ = kKeyStart;
        }
        return text.size() > budget_ ? OverBudget() : Event::kString;
      }
      if (text.size() > budget_) return OverBudget();
      budget_ -= text.size();
      slots_[m.slot - 1] = text;
    } else if (*p == '"' && (m.quiet & kStringKind)) {
      const char* q = NextStop(p + 1, /*with_high=*/false);
      if (q == end || *q != '"') {
        hooks_ |= kMemberPending;
        return kNoEvent;
      }
      p = q + 1;
    } else if (*p == 'n' && !(m.report & kNullKind) && (m.quiet & kNullKind) &&
               end - p >= 4 && std::memcmp(p, "null", 4) == 0) {
      p += 4;
    } else if (*p == '[' && !(m.report & kArrayKind) &&
               (m.quiet & kArrayKind) && depth_ < kMaxDepth) {
      // A quiet array whose elements are all plain texts or null, of the
      // kinds that pass, here in the chunk: checked at once, or else left
      // whole to the loop around.
      const char* q = QuietArray(p + 1, m.elements);
      if (q == nullptr) {
        hooks_ |= kMemberPending;
        return kNoEvent;
      }
      p = q;
    } else {
      hooks_ |= kMemberPending;
      return kNoEvent;
    }
    state_ = kNext;
    if (p == end) return kNoEvent;
    if (*p == ',') {
      ++p;
      state_ = kKeyStart;
      continue;
    }
    if (*p != '}' || depth_ != records_depth_ + 1) return kNoEvent;
    // A record ends (without an event), and the next one may begin at once.
    ++p;
    --depth_;
    if (end - p < 2 || p[0] != ',' || p[1] != '{') return kNoEvent;
    p += 2;
    kinds_[depth_ >> 6] |= uint64_t{1} << (depth_ & 63);
    ++depth_;
    state_ = kKeyOrClose;
    if (record_cost_ > budget_) return OverBudget();
    budget_ -= record_cost_;
    slots_ = NewRecord();
    next_row_ = 0;
  }
}

// One step of the general state machine: at least one byte, or the event
// that ends the chunk or the value.
Event Scanner::Step() {
  if (state_ == kDone) return Event::kDone;
  if (state_ == kFailed) return Event::kError;
  if (p_ == end_) {
    if (ended_ && state_ == kNumber && depth_ == 0 && NumberWhole()) {
      if (EndValue()) return Event::kNumber;
      return kNoEvent;
    }
    return Event::kNeedMore;
  }
  switch (state_) {
    case kString:
      return InString();
    case kNumber:
      return InNumber();
    case kLiteral:
      return InLiteral();
    default: {
      const uint8_t c = static_cast<uint8_t>(*p_);
      if (IsSpace(c)) {
        ++p_;
        return kNoEvent;
      }
      return Structural(c);
    }
  }
}

Event Scanner::Structural(uint8_t c) {
  switch (state_) {
    case kValueOrClose:
      if (c == ']') {
        ++p_;
        return Closed(Close());
      }
      [[fallthrough]];
    case kValue:
      return BeginValue(c);
    case kKeyOrClose:
      if (c == '}') {
        ++p_;
        return Closed(Close());
      }
      [[fallthrough]];
    case kKeyStart:
      if (c != '"')
        return Fail(c, "looking for beginning of object key string");
      ++p_;
      BeginString(/*key=*/true);
      return InString();
    case kColon:
      if (c != ':') return Fail(c, "after object key");
      ++p_;
      state_ = kValue;
      return kNoEvent;
    case kNext:
      if (IsObject(depth_ - 1)) {
        if (c == ',') {
          ++p_;
          state_ = kKeyStart;
          return kNoEvent;
        }
        if (c == '}') {
          ++p_;
          return Closed(Close());
        }
        return Fail(c, "after object key:value pair");
      }
      if (c == ',') {
        ++p_;
        state_ = kValue;
        return kNoEvent;
      }
      if (c == ']') {
        ++p_;
        return Closed(Close());
      }
      return Fail(c, "after array element");
    default:
      return kNoEvent;
  }
}

Event Scanner::BeginValue(uint8_t c) {
  started_ = true;
  Event kind;
  switch (c) {
    case '{':
      kind = Event::kBeginObject;
      break;
    case '[':
      kind = Event::kBeginArray;
      break;
    case '"':
      kind = Event::kString;
      break;
    case 't':
      kind = Event::kTrue;
      break;
    case 'f':
      kind = Event::kFalse;
      break;
    case 'n':
      kind = Event::kNull;
      break;
    default:
      if (c != '-' && !IsDigit(c)) {
        return Fail(c, "looking for beginning of value");
      }
      kind = Event::kNumber;
      break;
  }
  if (hooks_ & kMemberPending) ChooseMember(KindBit(c));
  bool report_skip = false;
  if (hooks_ & kSkipNext) {
    hooks_ &= ~kSkipNext;
    skipped_ = kSkippedValue;
    if (!skipping_) {
      skipping_ = true;
      skip_base_ = depth_;
      skipped_kind_ = kind;
      report_skip = true;
    }
  } else if ((hooks_ & kWatching) && depth_ == watch_depth_ &&
             !(watch_kinds_ & KindBit(c))) {
    skipped_kind_ = kind;
    skipped_ = kSkippedElement;
    report_skip = true;
  } else if (depth_ == records_depth_ && !skipping_ &&
             kind != Event::kBeginObject && kind != Event::kNull) {
    // An element of an array of records that is neither a record nor null.
    skipping_ = true;
    skip_base_ = depth_;
    skipped_kind_ = kind;
    skipped_ = kSkippedRecord;
    report_skip = true;
  }
  ++p_;
  Event e = kNoEvent;
  switch (kind) {
    case Event::kBeginObject:
    case Event::kBeginArray:
      e = Open<true>(c);
      if (e == Event::kError) return e;
      break;
    case Event::kString:
      BeginString(/*key=*/false);
      if (!report_skip) return InString();
      break;
    case Event::kTrue:
    case Event::kFalse:
    case Event::kNull:
      literal_ = kind == Event::kTrue    ? "true"
                 : kind == Event::kFalse ? "false"
                                         : "null";
      literal_pos_ = 1;
      literal_event_ = kind;
      state_ = kLiteral;
      break;
    default:
      number_ = c == '-' ? kNeg : c == '0' ? kZero : kInt;
      state_ = kNumber;
      break;
  }
  return report_skip ? Event::kSkipped : e;
}

template <bool kTables>
Event Scanner::Open(uint8_t c) {
  if (depth_ >= kMaxDepth) return Fail(c, "exceeded max depth");
  const bool object = c == '{';
  uint64_t& word = kinds_[depth_ >> 6];
  const uint64_t bit = uint64_t{1} << (depth_ & 63);
  word = object ? (word | bit) : (word & ~bit);
  ++depth_;
  state_ = object ? kKeyOrClose : kValueOrClose;
  if (skipping_) return kNoEvent;
  // Only an object gets here as an element of an array of records.
  if (kTables && depth_ - 1 == records_depth_) return BeginRecord();
  return object ? Event::kBeginObject : Event::kBeginArray;
}

// An object element of an array of records has opened: a record whose
// keys the records table matches.
Event Scanner::BeginRecord() {
  if (record_cost_ > budget_) return OverBudget();
  budget_ -= record_cost_;
  slots_ = NewRecord();
  members_ = records_table_;
  members_depth_ = depth_;
  next_row_ = 0;
  return kNoEvent;
}

// A null element of an array of records: a record with every slot empty.
Event Scanner::NullRecord() {
  if (record_cost_ > budget_) return OverBudget();
  budget_ -= record_cost_;
  slots_ = NewRecord();
  return kNoEvent;
}

// After Close(): a table ends with its object (only reported closes can
// leave it: a skip never leaves the object it started in), and an array of
// records with the array; a record ends without an event.
Event Scanner::Closed(Event e) {
  if (e == kNoEvent) return e;
  if (depth_ == records_depth_) return kNoEvent;
  if (depth_ < records_depth_) records_depth_ = SIZE_MAX;
  if (depth_ < members_depth_) members_depth_ = SIZE_MAX;
  return e;
}

Event Scanner::Close() {
  --depth_;
  const bool object = IsObject(depth_);
  if (!EndValue()) return kNoEvent;
  return object ? Event::kEndObject : Event::kEndArray;
}

void Scanner::BeginString(bool key) {
  in_key_ = key;
  decode_ = !skipping_;
  buffered_ = false;
  unnamed_ = false;
  // A key matched against a table is decoded only as far as a row's key
  // could be spelled; any other text handed out is held by the caller, so
  // it may take no more than the budget has left.
  matched_key_ = key && decode_ && depth_ == members_depth_;
  cap_ = matched_key_ ? members_->longest() : budget_;
  start_ = p_;
  state_ = kString;
}

// The key being decoded is longer than any row's key can be spelled: it
// names no row, so the rest of it is only checked.
void Scanner::StopDecoding() {
  decode_ = false;
  unnamed_ = true;
  partial_len_ = 0;  // what these two hold matters only to the text
  high_ = 0;
  buf_.clear();
}

// The text decoded so far is past its cap: a key stops being decoded, a
// text fails the scan. Whether it went on.
bool Scanner::WithinCap() {
  if (!decode_ || buf_.size() <= cap_) return true;
  if (matched_key_) {
    StopDecoding();
    return true;
  }
  OverBudget();
  return false;
}

Event Scanner::StringEvent() {
  if (in_key_) {
    // Compact documents put the colon right after the key.
    if (p_ != end_ && *p_ == ':') {
      ++p_;
      state_ = kValue;
    } else {
      state_ = kColon;
    }
    if (skipping_) return kNoEvent;
    if (depth_ != members_depth_) return Event::kKey;
    MatchMember();
    return kNoEvent;
  }
  const bool report = EndValue();
  if (state_ == kNext && p_ != end_ && *p_ == ',') {
    ++p_;
    state_ = IsObject(depth_ - 1) ? kKeyStart : kValue;
  }
  return report ? Event::kString : kNoEvent;
}

inline const char* Scanner::NextStop(const char* p, bool with_high) {
  for (;;) {
    const uintptr_t off =
        reinterpret_cast<uintptr_t>(p) - reinterpret_cast<uintptr_t>(block_);
    if (block_ != nullptr && off < kBlockSize) {
      const uint64_t m =
          (with_high ? (masks_.stop | masks_.high) : masks_.stop) >> off;
      if (m != 0) return p + std::countr_zero(m);
      p = block_ + kBlockSize;
    }
    if (p >= end_) return end_;
    const size_t n = static_cast<size_t>(end_ - p);
    masks_ = n >= kBlockSize ? classify_(p) : ClassifyTail(p, n);
    block_ = p;
  }
}

Event Scanner::InString() {
  if (!buffered_) {
    // The common case: the whole text lies in this chunk and needs no
    // decoding, so the event shows it where it is (and a skipped text needs
    // no copy at all).
    const char* q = p_;
    for (;;) {
      q = NextStop(q, /*with_high=*/decode_);
      if (q == end_) break;
      const auto c = static_cast<uint8_t>(*q);
      if (c == '"') {
        if (decode_ && !matched_key_ &&
            static_cast<size_t>(q - start_) > cap_) {
          return OverBudget();
        }
        text_ = std::string_view(start_, static_cast<size_t>(q - start_));
        p_ = q + 1;
        return StringEvent();
      }
      if (c < 0x80) break;
      const size_t n = utf8::SequenceLength(
          std::string_view(q, static_cast<size_t>(end_ - q)));
      if (n == 0) break;
      q += n;
    }
    if (decode_) buf_.assign(start_, static_cast<size_t>(q - start_));
    buffered_ = true;
    if (!WithinCap()) return Event::kError;
    p_ = q;
  }
  while (p_ < end_) {
    if (escape_ == 0 && high_ == 0 && partial_len_ == 0) {
      if (decode_) {
        DecodeRun();
      } else {
        p_ = NextStop(p_, /*with_high=*/false);
      }
    }
    // The text so far is checked before each byte that could fail it and at
    // every chunk's end (below the loop too), so that where the chunks are
    // cut changes nothing.
    if (!WithinCap()) return Event::kError;
    if (p_ == end_) break;
    const auto c = static_cast<uint8_t>(*p_++);
    if (!StringByte(c)) {
      if (state_ == kFailed) return Event::kError;
      if (!WithinCap()) return Event::kError;
      if (decode_) text_ = buf_;
      return StringEvent();
    }
  }
  if (!WithinCap()) return Event::kError;
  return kNoEvent;
}

// Decodes the longest stretch at p_ that needs no state: printable ASCII
// and whole well-formed UTF-8 sequences, copied, and bytes that start no
// sequence (0x80 to 0xC1, 0xF5 to 0xFF), each U+FFFD. A broken or cut
// sequence after a lead byte is left to StringByte.
void Scanner::DecodeRun() {
  const char* run = p_;
  const char* p = p_;
  for (;;) {
    p = NextStop(p, /*with_high=*/true);
    if (p == end_) break;
    const auto c = static_cast<uint8_t>(*p);
    if (c < 0x80) break;
    const size_t n = utf8::SequenceLength(
        std::string_view(p, static_cast<size_t>(end_ - p)));
    if (n != 0) {
      p += n;
    } else if (utf8::LeadLength(c) == 0) {
      buf_.append(run, static_cast<size_t>(p - run));
      const char* q = p + 1;
      while (q < end_ && static_cast<uint8_t>(*q) >= 0x80 &&
             utf8::LeadLength(static_cast<uint8_t>(*q)) == 0) {
        ++q;
      }
      const size_t at = buf_.size();
      const size_t n_bytes = static_cast<size_t>(q - p);
      buf_.resize(at + n_bytes * utf8::kReplacement.size());
      for (size_t i = 0; i < n_bytes; ++i) {
        std::memcpy(buf_.data() + at + i * utf8::kReplacement.size(),
                    utf8::kReplacement.data(), utf8::kReplacement.size());
      }
      run = p = q;
    } else {
      break;
    }
  }
  buf_.append(run, static_cast<size_t>(p - run));
  p_ = p;
}

// One byte of a string, whatever state the string is in. Returns false when
// the string ended (at its closing quote) or a syntax error was met.
bool Scanner::StringByte(uint8_t c) {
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
    char decoded;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        decoded = static_cast<char>(c);
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case 'u':
        escape_ = 2;
        unit_ = 0;
        return true;
      default:
        Fail(c, "in string escape code");
        return false;
    }
    escape_ = 0;
    if (out == nullptr) return true;
    if (high_ != 0) out->append(utf8::kReplacement);
    high_ = 0;
    out->push_back(decoded);
    return true;
  }

  if (escape_ >= 2) {
    const int h = HexValue(c);
    if (h < 0) {
      Fail(c, "in \\u hexadecimal character escape");
      return false;
    }
    unit_ = (unit_ << 4) | static_cast<uint32_t>(h);
    if (++escape_ < 6) return true;
    escape_ = 0;
    if (out == nullptr) return true;
    const bool is_high = unit_ >= 0xD800 && unit_ <= 0xDBFF;
    const bool is_low = unit_ >= 0xDC00 && unit_ <= 0xDFFF;
    if (high_ != 0) {
      if (is_low) {
        utf8::AppendCodePoint(
            out, 0x10000 + ((high_ - 0xD800) << 10) + (unit_ - 0xDC00));
        high_ = 0;
        return true;
      }
      out->append(utf8::kReplacement);
      high_ = 0;
    }
    if (is_high) {
      high_ = unit_;
    } else {
      // A lone low surrogate becomes U+FFFD here.
      utf8::AppendCodePoint(out, unit_);
    }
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
    Fail(c, "in string literal");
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

Event Scanner::InNumber() {
  for (; p_ < end_; ++p_) {
    const auto c = static_cast<uint8_t>(*p_);
    switch (number_) {
      case kNeg:
        if (c == '0') {
          number_ = kZero;
        } else if (c >= '1' && c <= '9') {
          number_ = kInt;
        } else {
          return Fail(c, "in numeric literal");
        }
        continue;
      case kInt:
        if (IsDigit(c)) continue;
        [[fallthrough]];
      case kZero:
        if (c == '.') {
          number_ = kDot;
          continue;
        }
        if (c == 'e' || c == 'E') {
          number_ = kExp;
          continue;
        }
        break;
      case kDot:
        if (!IsDigit(c)) {
          return Fail(c, "after decimal point in numeric literal");
        }
        number_ = kFraction;
        continue;
      case kFraction:
        if (IsDigit(c)) continue;
        if (c == 'e' || c == 'E') {
          number_ = kExp;
          continue;
        }
        break;
      case kExp:
        if (c == '+' || c == '-') {
          number_ = kExpSign;
          continue;
        }
        [[fallthrough]];
      case kExpSign:
        if (!IsDigit(c)) return Fail(c, "in exponent of numeric literal");
        number_ = kExpDigits;
        continue;
      case kExpDigits:
        if (IsDigit(c)) continue;
        break;
    }
    // The byte after the number belongs to what follows it.
    return EndValue() ? Event::kNumber : kNoEvent;
  }
  return kNoEvent;
}

Event Scanner::InLiteral() {
  for (; p_ < end_; ++p_) {
    const char want = literal_[literal_pos_];
    if (*p_ != want) {
      std::string context = "in literal ";
      context += literal_;
      context += " (expecting '";
      context += want;
      context += "')";
      return Fail(static_cast<uint8_t>(*p_), context);
    }
    if (literal_[++literal_pos_] == '\0') {
      ++p_;
      if (!EndValue()) return kNoEvent;
      if (literal_event_ == Event::kNull && depth_ == records_depth_) {
        return NullRecord();
      }
      return literal_event_;
    }
  }
  return kNoEvent;
}

}  // namespace vindle::json

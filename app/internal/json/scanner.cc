#include "app/internal/json/scanner.h"

#include <array>
#include <cstdio>
#include <cstring>

namespace vindle::json {
namespace {

bool IsSpace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

// KindBit() of every byte.
constexpr std::array<uint8_t, 256> kKinds = [] {
  std::array<uint8_t, 256> kinds{};
  for (size_t c = 0; c < kinds.size(); ++c) {
    kinds[c] = KindBit(static_cast<uint8_t>(c));
  }
  return kinds;
}();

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

Scanner::Scanner() { std::memset(kinds_, 0, sizeof kinds_); }

void Scanner::Feed(std::string_view chunk) {
  chunk_offset_ += static_cast<uint64_t>(end_ - chunk_);
  chunk_ = chunk.data();
  place_bias_ = chunk_offset_ - reinterpret_cast<uintptr_t>(chunk_);
  p_ = chunk.data();
  end_ = p_ + chunk.size();
  stops_.Reset();
}

void Scanner::EndOfInput() { ended_ = true; }

void Scanner::SkipRest() {
  skipping_ = true;
  skip_base_ = depth_ - 1;
  if (members_depth_ >= depth_) members_depth_ = SIZE_MAX;
}

Scanner::Step Scanner::Fail(uint8_t c, std::string_view context) {
  error_ = "invalid character " + QuoteChar(c) + " ";
  error_ += context;
  state_ = kFailed;
  return Event::kError;
}

Scanner::Step Scanner::OverBudget() {
  error_ = "records over budget";
  over_budget_ = true;
  state_ = kFailed;
  return Event::kError;
}

inline __attribute__((always_inline)) bool Scanner::EndValue() {
  state_ = depth_ == 0 ? kDone : kNext;
  if (!skipping_) return true;
  if (depth_ == skip_base_) {
    skipping_ = false;
    hooks_ &= ~kWatching;
  }
  return false;
}

// A value that ended at `p` is followed, inside a container, by a comma or
// its container's end: a comma is taken at once.
inline __attribute__((always_inline)) bool Scanner::ValueEnded(
    const char*& p, const char* end) {
  const bool report = EndValue();
  if (state_ == kNext) TakeComma(p, end);
  return report;
}

// A text that lies in the chunk is handed out as `e` unless the caller's
// budget has less left than it takes.
inline __attribute__((always_inline)) Scanner::Step Scanner::HandOut(Step e) {
  if (e.is_none() || text_.size() <= TextCap()) return e;
  return OverBudget();
}

// The value of the member matched last starts, as `kind`: reported as
// usual (an array of records makes its elements records), skipped quietly,
// or skipped as one kSkipped event (kSkipNext). The row comes first among
// the keys expected next.
inline __attribute__((always_inline)) void Scanner::ChooseMember(uint8_t kind) {
  hooks_ &= ~kMemberPending;
  skipped_ = kSkippedValue;
  next_row_ = member_ + 1;
  if (member_ < members_->size()) {
    const Member& m = (*members_)[member_];
    if (m.report & kind) {
      if (kind == kArrayKind && m.records != nullptr) {
        records_depth_ = depth_ + 1;
        records_table_ = m.records;
        records_->Start(m.records->slots());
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

namespace {

// What a value that starts with `c` starts as (c starts one).
Event KindEvent(uint8_t c) {
  switch (c) {
    case '{':
      return Event::kBeginObject;
    case '[':
      return Event::kBeginArray;
    case '"':
      return Event::kString;
    case 't':
      return Event::kTrue;
    case 'f':
      return Event::kFalse;
    case 'n':
      return Event::kNull;
    default:
      return Event::kNumber;
  }
}

}  // namespace

// A value starts with `c` where the hooks or the place (the top, an array
// of records) ask for more than its kind: what becomes of it, and whether
// it is one kSkipped event.
template <bool kTables>
inline __attribute__((always_inline)) bool Scanner::StartValue(uint8_t c) {
  started_ = true;
  const uint8_t kind = kKinds[c];
  if (kind == 0) return false;  // the walk fails on it
  if (kTables && (hooks_ & kMemberPending)) {
    // A member's value (never inside a skipped value, nor an element of an
    // array of records): what its row makes of it.
    ChooseMember(kind);
    if (!(hooks_ & kSkipNext)) return false;
  }
  if (hooks_ & kSkipNext) {
    hooks_ &= ~kSkipNext;
    skipped_ = kSkippedValue;
    if (skipping_) return false;
    skipping_ = true;
    skip_base_ = depth_;
    skipped_kind_ = KindEvent(c);
    return true;
  }
  if ((hooks_ & kWatching) && depth_ == watch_depth_ &&
      !(watch_kinds_ & kind)) {
    // An element of a checked array whose kind does not pass.
    skipped_kind_ = KindEvent(c);
    skipped_ = kSkippedElement;
    return true;
  }
  if (kTables && depth_ == records_depth_ && !skipping_ &&
      kind != kObjectKind && kind != kNullKind) {
    // An element of an array of records that is neither a record nor null.
    skipping_ = true;
    skip_base_ = depth_;
    skipped_kind_ = KindEvent(c);
    skipped_ = kSkippedRecord;
    return true;
  }
  return false;
}

bool Scanner::NumberWhole() const {
  return number_ == kZero || number_ == kInt || number_ == kFraction ||
         number_ == kExpDigits;
}

Event Scanner::Next() {
  // A table is set only between calls, and only cleared inside them; the
  // same for an array of records.
  return (members_depth_ & records_depth_) == SIZE_MAX ? Walk<false>()
                                                       : Walk<true>();
}

// JSON's grammar, one state a case. Each case tries the fast form of what
// may come there first (a text that lies whole in the chunk, the bytes of
// the key expected next, a quiet array, a whole literal, a record's end and
// the next one's start) and otherwise takes the general form, which a
// token cut by the chunk's end resumes in (kString, kNumber, kLiteral).
// Made twice: kTables, for while an object has a table of known keys or an
// array holds records; the other for a scan without them.
template <bool kTables>
__attribute__((noinline)) Event Scanner::Walk() {
  const char* p = p_;
  const char* const end = end_;
  Step e = Step::None();
  for (;;) {
    if (p == end) {
      if (state_ == kNumber && ended_ && depth_ == 0 && NumberWhole()) {
        if (EndValue()) return At(p, Event::kNumber);
        continue;
      }
      return At(p, state_ == kDone     ? Event::kDone
                   : state_ == kFailed ? Event::kError
                                       : Event::kNeedMore);
    }
    const auto c = static_cast<uint8_t>(*p);
    if (c <= ' ' && state_ <= kNext && IsSpace(c)) {  // between tokens
      ++p;
      continue;
    }
    switch (state_) {
      case kValueOrClose:
        if (c == ']') {
          e = CloseAt<kTables>(p, end);
          if (!e.is_none()) return At(p, e);
          continue;
        }
        [[fallthrough]];
      case kValue: {
        bool skipped = false;  // the value is one kSkipped event
        if (hooks_ != 0 || depth_ == 0 ||
            (kTables && depth_ == records_depth_)) {
          skipped = StartValue<kTables>(c);
        }
        ++p;
        if (c == '"') {
          if (!skipped) {
            if (skipping_) {
              const char* q = CheckedStringEnd(p, end, stops_);
              if (q != nullptr) {
                p = q;
                ValueEnded(p, end);
                continue;
              }
            } else if (const char* q = PlainEnd(p, end)) {
              text_ = std::string_view(p, static_cast<size_t>(q - p));
              text_in_chunk_ = true;
              p = q + 1;
              if (!ValueEnded(p, end)) continue;
              return At(p, HandOut(Event::kString));
            }
          }
          BeginString(p, /*key=*/false);
          if (skipped) return At(p, Event::kSkipped);
          continue;
        }
        if (c == '{' || c == '[') {
          e = Open<kTables>(c);
          if (skipped && e.is_none()) e = Event::kSkipped;
          if (!e.is_none()) return At(p, e);
          continue;
        }
        if (c == '-' || IsDigit(c)) {
          number_ = c == '-' ? kNeg : c == '0' ? kZero : kInt;
          state_ = kNumber;
          if (skipped) return At(p, Event::kSkipped);
          continue;
        }
        if (c != 't' && c != 'f' && c != 'n') {
          return At(p, Fail(c, "looking for beginning of value"));
        }
        const Event literal = KindEvent(c);
        const char* word = literal == Event::kTrue    ? "true"
                           : literal == Event::kFalse ? "false"
                                                      : "null";
        const size_t rest = literal == Event::kFalse ? 4 : 3;
        if (!skipped && static_cast<size_t>(end - p) >= rest &&
            std::memcmp(p, word + 1, rest) == 0) {
          p += rest;
          e = LiteralEnded<kTables>(p, end, literal);
          if (!e.is_none()) return At(p, e);
          continue;
        }
        literal_ = word;
        literal_pos_ = 1;
        literal_event_ = literal;
        state_ = kLiteral;
        if (skipped) return At(p, Event::kSkipped);
        continue;
      }
      case kKeyOrClose:
        if (c == '}') {
          e = CloseAt<kTables>(p, end);
          if (!e.is_none()) return At(p, e);
          continue;
        }
        [[fallthrough]];
      case kKeyStart: {
        if constexpr (kTables) {
          // The key expected next, with its colon, as bytes, and its
          // value's fast forms; members (and records) follow one another
          // here while each key is the one expected (a way back through
          // the switch would cost as much as the member).
          if (depth_ == members_depth_ && !skipping_) {
            bool keyed = false;
            for (size_t row = next_row_;
                 row < members_->size() && end - p >= 32 &&
                 members_->Starts(row, p);
                 row = next_row_) {
              p += members_->StartSize(row);
              member_ = row;
              e = MemberValue(p, end);
              if (!e.is_none()) return At(p, e);
              keyed = true;
              if (state_ != kNext) break;  // left to the general form
              if (p != end && *p == ',') {
                ++p;
                state_ = kKeyStart;
                continue;
              }
              if (p == end || *p != '}' || depth_ != records_depth_ + 1) break;
              // A record ends, and the next one, if it follows at once,
              // begins.
              e = CloseAt<kTables>(p, end);
              if (!e.is_none()) return At(p, e);
              if (state_ != kKeyOrClose) break;
            }
            if (keyed) continue;
          }
        }
        if (c != '"') {
          return At(p, Fail(c, "looking for beginning of object key string"));
        }
        ++p;
        if (skipping_) {
          // The members of a skipped object follow one another here while
          // each is a key and a text, whole in the chunk (no hook can ask
          // for more of a value here: hooks wait on reported keys, and the
          // elements watched are an array's).
          const char* q = CheckedStringEnd(p, end, stops_);
          if (q == nullptr) {
            BeginString(p, /*key=*/true);
            continue;
          }
          for (;;) {
            p = q;
            KeyEnded(p, end, /*matched=*/false, /*named=*/false);
            if (state_ != kValue || p == end || *p != '"') break;
            q = CheckedStringEnd(p + 1, end, stops_);
            if (q == nullptr) break;
            p = q;
            ValueEnded(p, end);
            if (state_ != kKeyStart || p == end || *p != '"') break;
            q = CheckedStringEnd(p + 1, end, stops_);
            if (q == nullptr) break;
          }
          continue;
        }
        if (const char* q = PlainEnd(p, end)) {
          text_ = std::string_view(p, static_cast<size_t>(q - p));
          text_in_chunk_ = true;
          p = q + 1;
          const bool matched = kTables && depth_ == members_depth_;
          e = HandOut(KeyEnded(p, end, matched, /*named=*/true));
          if (matched && state_ == kValue) {
            hooks_ &= ~kMemberPending;
            e = MemberValue(p, end);
          }
          if (!e.is_none()) return At(p, e);
          continue;
        }
        BeginString(p, /*key=*/true);
        continue;
      }
      case kColon:
        if (c != ':') return At(p, Fail(c, "after object key"));
        ++p;
        state_ = kValue;
        continue;
      case kNext:
        if (TakeComma(p, end)) continue;
        if (c == (IsObject(depth_ - 1) ? '}' : ']')) {
          e = CloseAt<kTables>(p, end);
          if (!e.is_none()) return At(p, e);
          continue;
        }
        return At(p,
                  Fail(c, IsObject(depth_ - 1) ? "after object key:value pair"
                                               : "after array element"));
      case kString:
        p_ = p;
        switch (string_.Scan(p_, end, stops_)) {
          case StringDecoder::End::kNeedMore:
            return At(p_, Event::kNeedMore);
          case StringDecoder::End::kBadByte:
            return At(p_, Fail(string_.bad_byte(), string_.failure()));
          case StringDecoder::End::kTooLong:
            return At(p_, OverBudget());
          case StringDecoder::End::kClosed:
            break;
        }
        p = p_;
        if (!skipping_) {
          text_ = string_.text();
          text_in_chunk_ = string_.in_chunk();
        }
        if (in_key_) {
          e = KeyEnded(p, end, kTables && matched_key_,
                       string_.decoded_whole());
          if (!e.is_none()) return At(p, e);
          continue;
        }
        if (ValueEnded(p, end)) return At(p, Event::kString);
        continue;
      case kNumber:
        p_ = p;
        e = InNumber();
        p = p_;
        if (!e.is_none()) return At(p, e);
        continue;
      case kLiteral:
        p_ = p;
        e = InLiteral();
        p = p_;
        if (!e.is_none()) return At(p, e);
        continue;
      case kDone:
        return At(p, Event::kDone);
      case kFailed:
        return At(p, Event::kError);
    }
  }
}

// The value of the member whose key named row member_, at `p` just past
// the colon, in its fast forms: a plain text the row reports (put in its
// record slot, or handed out), a quiet text, null or array whose elements
// pass, each whole in the chunk, after which the state is kNext (a comma is
// taken only before a text handed out). Anything else is left, the member
// pending, to the general form in kValue.
inline __attribute__((always_inline)) Scanner::Step Scanner::MemberValue(
    const char*& p, const char* end) {
  const KeyTable& t = *members_;
  const size_t row = member_;
  next_row_ = row + 1;
  if (p == end || row >= t.size()) return MemberLeft();
  const Member& m = t[row];
  if (*p == '"' && (m.report & kStringKind)) {
    const char* q = PlainEnd(p + 1, end);
    if (q == nullptr) return MemberLeft();
    const std::string_view text(p + 1, static_cast<size_t>(q - p - 1));
    p = q + 1;
    if (m.slot != 0 && records_->filling()) {
      const Position at{place_bias_ + reinterpret_cast<uintptr_t>(text.data()),
                        text.size()};
      if (!records_->Put(m.slot, at)) return OverBudget();
    } else {
      text_ = text;
      text_in_chunk_ = true;
      skipped_ = kSkippedValue;
      state_ = kNext;
      TakeComma(p, end, /*in_object=*/true);
      return HandOut(Event::kString);
    }
  } else if (*p == '"' && (m.quiet & kStringKind)) {
    const char* q = CheckedStringEnd(p + 1, end, stops_);
    if (q == nullptr) return MemberLeft();
    p = q;
  } else if (*p == 'n' && !(m.report & kNullKind) && (m.quiet & kNullKind) &&
             end - p >= 4 && std::memcmp(p, "null", 4) == 0) {
    p += 4;
  } else if (*p == '[' && !(m.report & kArrayKind) && (m.quiet & kArrayKind) &&
             depth_ < kMaxDepth) {
    const char* q = QuietArray(p + 1, end, m.elements);
    if (q == nullptr) return MemberLeft();
    p = q;
  } else {
    return MemberLeft();
  }
  state_ = kNext;
  return Step::None();
}

// The elements of a quiet array from `p` (after its '['), when each is a
// text that needs no escape or null, of the kinds `elements` lets pass, and
// the array ends in the chunk: where it ends. Otherwise nullptr.
inline __attribute__((always_inline)) const char* Scanner::QuietArray(
    const char* p, const char* end, uint8_t elements) {
  if (p != end && *p == ']') return p + 1;
  for (;;) {
    if (p == end) return nullptr;
    if (*p == '"' && (elements & kStringKind)) {
      p = CheckedStringEnd(p + 1, end, stops_);
      if (p == nullptr) return nullptr;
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

template <bool kTables>
inline __attribute__((always_inline)) Scanner::Step Scanner::Open(uint8_t c) {
  if (depth_ >= kMaxDepth) return Fail(c, "exceeded max depth");
  const bool object = c == '{';
  uint64_t& word = kinds_[depth_ >> 6];
  const uint64_t bit = uint64_t{1} << (depth_ & 63);
  word = object ? (word | bit) : (word & ~bit);
  ++depth_;
  state_ = object ? kKeyOrClose : kValueOrClose;
  if (skipping_) return Step::None();
  // Only an object gets here as an element of an array of records.
  if (kTables && depth_ - 1 == records_depth_) {
    if (!BeginRecord()) return OverBudget();
    return Step::None();
  }
  return object ? Event::kBeginObject : Event::kBeginArray;
}

// An object element of an array of records has opened: a record whose
// keys the records table matches. False when the budget has too little.
inline __attribute__((always_inline)) bool Scanner::BeginRecord() {
  if (!records_->Add()) return false;
  members_ = records_table_;
  members_depth_ = depth_;
  next_row_ = 0;
  return true;
}

// The container innermost has closed: its end event, unless skipped. With
// tables, a table ends with its object (only reported closes can leave it:
// a skip never leaves the object it started in), and an array of records
// with the array; a record ends without an event.
template <bool kTables>
inline __attribute__((always_inline)) Scanner::Step Scanner::Close() {
  --depth_;
  const bool object = IsObject(depth_);
  if (!EndValue()) return Step::None();
  if constexpr (kTables) {
    if (depth_ == records_depth_) return Step::None();
    if (depth_ < records_depth_) records_depth_ = SIZE_MAX;
    if (depth_ < members_depth_) members_depth_ = SIZE_MAX;
  }
  return object ? Event::kEndObject : Event::kEndArray;
}

// The container innermost closes at `p`: Close(), and the comma after it
// taken; after a record, the next one that follows at once begins.
template <bool kTables>
inline __attribute__((always_inline)) Scanner::Step Scanner::CloseAt(
    const char*& p, const char* end) {
  ++p;
  const Step e = Close<kTables>();
  if (state_ != kNext) return e;
  if (kTables && e.is_none() && depth_ == records_depth_ && !skipping_ &&
      end - p >= 2 && p[0] == ',' && p[1] == '{') {
    p += 2;
    return Open<kTables>('{');
  }
  TakeComma(p, end);
  return e;
}

// A string begins at `p`, just past its quote, to be decoded (or only
// checked, while skipping) in kString.
void Scanner::BeginString(const char* p, bool key) {
  in_key_ = key;
  // A key matched against a table is decoded only as far as a row's key
  // could be spelled; any other text handed out is the caller's to hold,
  // so it may take no more than the budget has left.
  matched_key_ = key && !skipping_ && depth_ == members_depth_;
  string_.Begin(p, /*decode=*/!skipping_,
                matched_key_ ? members_->longest() : TextCap(),
                /*stop_at_cap=*/matched_key_);
  state_ = kString;
  // Begun at the chunk's end, it holds nothing of this chunk.
  if (p == end_) string_.Scan(p, end_, stops_);
}

// A key has ended at `p` (text_ holds it unless skipping), and with it the
// colon compact documents put right after it: a key of an object with a
// table (`matched`) names its row (none when not `named`: too long to name
// any), any other is handed out.
inline __attribute__((always_inline)) Scanner::Step Scanner::KeyEnded(
    const char*& p, const char* end, bool matched, bool named) {
  if (p != end && *p == ':') {
    ++p;
    state_ = kValue;
  } else {
    state_ = kColon;
  }
  if (skipping_) return Step::None();
  if (!matched) return Event::kKey;
  member_ = named ? members_->Match(text_) : members_->size();
  hooks_ |= kMemberPending;
  return Step::None();
}

// A literal has ended: its event, unless skipped; a null element of an
// array of records is a record with every slot empty.
template <bool kTables>
inline __attribute__((always_inline)) Scanner::Step Scanner::LiteralEnded(
    const char*& p, const char* end, Event literal) {
  if (!ValueEnded(p, end)) return Step::None();
  if (kTables && literal == Event::kNull && depth_ == records_depth_) {
    if (!records_->Add()) return OverBudget();
    return Step::None();
  }
  return literal;
}

// From p_, the chunk's end being end_.
Scanner::Step Scanner::InNumber() {
  const char*& p = p_;
  const char* const end = end_;
  for (; p < end; ++p) {
    const auto c = static_cast<uint8_t>(*p);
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
    return ValueEnded(p, end) ? Step(Event::kNumber) : Step::None();
  }
  return Step::None();
}

// From p_, the chunk's end being end_.
Scanner::Step Scanner::InLiteral() {
  const char*& p = p_;
  for (; p < end_; ++p) {
    const char want = literal_[literal_pos_];
    if (*p != want) {
      std::string context = "in literal ";
      context += literal_;
      context += " (expecting '";
      context += want;
      context += "')";
      return Fail(static_cast<uint8_t>(*p), context);
    }
    if (literal_[++literal_pos_] == '\0') {
      ++p;
      return LiteralEnded<true>(p, end_, literal_event_);
    }
  }
  return Step::None();
}

}  // namespace vindle::json

#include "app/internal/json/scanner.h"

#include <cstdio>
#include <cstring>

namespace vindle::json {
namespace {

bool IsSpace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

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

bool Scanner::EndValue() {
  state_ = depth_ == 0 ? kDone : kNext;
  if (!skipping_) return true;
  if (depth_ == skip_base_) {
    skipping_ = false;
    hooks_ &= ~kWatching;
  }
  return false;
}

// The key in text_ belongs to an object with a table: the row it names,
// none when `named` is false (a key too long to name any).
inline void Scanner::MatchMember(bool named) {
  member_ = named ? members_->Match(text_) : members_->size();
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

bool Scanner::NumberWhole() const {
  return number_ == kZero || number_ == kInt || number_ == kFraction ||
         number_ == kExpDigits;
}

Event Scanner::Next() {
  for (;;) {
    // A table is set only between calls, and only cleared inside them; the
    // same for an array of records.
    Step s = (members_depth_ & records_depth_) == SIZE_MAX ? Fast<false>()
                                                           : Fast<true>();
    if (s.is_event()) return s.event();
    s = General();
    if (s.is_event()) return s.event();
  }
}

// The common grammar of a compact document in one loop: plain keys and
// texts that need no decoding, braces, brackets, colons and commas. Stops,
// with no event, at anything else; General() then takes one general step.
// Made twice: kTables, for while an object has a table of known keys or an
// array holds records, runs the members of such objects in a loop of their
// own (Members()) and begins records; the other is the loop of a scan
// without them, which every key it reports leaves.
template <bool kTables>
Scanner::Step Scanner::Fast() {
  const char* p = p_;
  const char* const end = end_;
  Step e = Step::None();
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
            if (e.is_none()) continue;
            if (!e.is_event()) e = Step::None();  // a general step
            goto out;
          }
        }
        if (c != '"') goto out;
        if (skipping_) {
          const char* q = CheckedStringEnd(p + 1, end, stops_);
          if (q == nullptr) goto out;
          p = q;
        } else {
          const char* q = PlainEnd(p, end);
          if (q == nullptr) goto out;
          text_ = std::string_view(p + 1, static_cast<size_t>(q - p - 1));
          p = q + 1;
        }
        if (p != end && *p == ':') {
          ++p;
          state_ = kValue;
        } else {
          state_ = kColon;
        }
        if (!skipping_) {
          text_in_chunk_ = true;
          if (!kTables || depth_ != members_depth_) {
            e = HandOut(Event::kKey);
            goto out;
          }
          MatchMember(/*named=*/true);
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
          if (skipping_) {
            const char* q = CheckedStringEnd(p + 1, end, stops_);
            if (q == nullptr) goto out;
            p = q;
            EndValue();
            TakeComma(p, end);
            continue;
          }
          const char* q = PlainEnd(p, end);
          if (q == nullptr) goto out;
          text_ = std::string_view(p + 1, static_cast<size_t>(q - p - 1));
          p = q + 1;
          const bool report = EndValue();
          TakeComma(p, end);
          if (report) {
            text_in_chunk_ = true;
            e = HandOut(Event::kString);
            goto out;
          }
          continue;
        }
        if (c != '{' && c != '[') goto out;
        if (depth_ >= kMaxDepth) goto out;
        ++p;
        e = Open<kTables>(c);
        if (!e.is_none()) goto out;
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
          AfterComma();
          continue;
        }
        if (c != (IsObject(depth_ - 1) ? '}' : ']')) goto out;
        goto close;
      default:
        goto out;
    }
  close:
    ++p;
    e = Close<kTables>();
    if (state_ == kNext) TakeComma(p, end);
    if (!e.is_none()) goto out;
  }
out:
  p_ = p;
  return e;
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

// The members of an object whose keys the table matches, from a key on
// (state_ kKeyOrClose or kKeyStart at p, not skipping), one after another:
// the key expected next is compared as bytes (any other is matched as
// usual), and a plain text (stored in its slot, skipped or handed out) or a
// quiet null is dealt with here. Anything else leaves to the loop around
// with the state it would have set: Step::None() once something was
// consumed, Step::Leave() (a general step) when nothing was.
inline __attribute__((always_inline)) Scanner::Step Scanner::Members(
    const char*& p) {
  const char* const end = end_;
  const char* const start = p;
  const KeyTable& t = *members_;
  for (;;) {
    size_t row = next_row_;
    if (row < t.size() && end - p >= 32 && t.Starts(row, p)) {
      p += t.StartSize(row);
    } else {
      if (p == end || *p != '"')
        return p == start ? Step::Leave() : Step::None();
      const char* q = PlainEnd(p, end);
      if (q == nullptr) return p == start ? Step::Leave() : Step::None();
      text_ = std::string_view(p + 1, static_cast<size_t>(q - p - 1));
      p = q + 1;
      text_in_chunk_ = true;
      row = t.Match(text_);
      if (p == end || *p != ':') {
        state_ = kColon;
        member_ = row;
        hooks_ |= kMemberPending;
        return Step::None();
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
      return Step::None();
    }
    const Member& m = t[row];
    if (*p == '"' && (m.report & kStringKind)) {
      const char* q = PlainEnd(p, end);
      if (q == nullptr) {
        hooks_ |= kMemberPending;
        return Step::None();
      }
      const std::string_view text(p + 1, static_cast<size_t>(q - p - 1));
      p = q + 1;
      if (m.slot == 0 || !records_->filling()) {
        text_ = text;
        text_in_chunk_ = true;
        skipped_ = kSkippedValue;
        state_ = kNext;
        TakeComma(p, end, /*in_object=*/true);
        return HandOut(Event::kString);
      }
      const Position at{place_bias_ + reinterpret_cast<uintptr_t>(text.data()),
                        text.size()};
      if (!records_->Put(m.slot, at)) return OverBudget();
    } else if (*p == '"' && (m.quiet & kStringKind)) {
      const char* q = CheckedStringEnd(p + 1, end, stops_);
      if (q == nullptr) {
        hooks_ |= kMemberPending;
        return Step::None();
      }
      p = q;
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
        return Step::None();
      }
      p = q;
    } else {
      hooks_ |= kMemberPending;
      return Step::None();
    }
    state_ = kNext;
    if (TakeComma(p, end, /*in_object=*/true)) continue;
    if (p == end || *p != '}' || depth_ != records_depth_ + 1) {
      return Step::None();
    }
    // A record ends (without an event), and the next one may begin at once.
    ++p;
    --depth_;
    if (end - p < 2 || p[0] != ',' || p[1] != '{') return Step::None();
    p += 2;
    kinds_[depth_ >> 6] |= uint64_t{1} << (depth_ & 63);
    ++depth_;
    state_ = kKeyOrClose;
    if (!records_->Add()) return OverBudget();
    next_row_ = 0;
  }
}

// One step of the general state machine: at least one byte, or the event
// that ends the chunk or the value.
Scanner::Step Scanner::General() {
  if (state_ == kDone) return Event::kDone;
  if (state_ == kFailed) return Event::kError;
  if (p_ == end_) {
    if (ended_ && state_ == kNumber && depth_ == 0 && NumberWhole()) {
      if (EndValue()) return Event::kNumber;
      return Step::None();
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
        return Step::None();
      }
      return Structural(c);
    }
  }
}

Scanner::Step Scanner::Structural(uint8_t c) {
  switch (state_) {
    case kValueOrClose:
      if (c == ']') {
        ++p_;
        return Close<true>();
      }
      [[fallthrough]];
    case kValue:
      return BeginValue(c);
    case kKeyOrClose:
      if (c == '}') {
        ++p_;
        return Close<true>();
      }
      [[fallthrough]];
    case kKeyStart:
      if (c != '"') {
        return Fail(c, "looking for beginning of object key string");
      }
      ++p_;
      BeginString(/*key=*/true);
      return InString();
    case kColon:
      if (c != ':') return Fail(c, "after object key");
      ++p_;
      state_ = kValue;
      return Step::None();
    case kNext:
      if (TakeComma(p_, end_)) return Step::None();
      if (c == (IsObject(depth_ - 1) ? '}' : ']')) {
        ++p_;
        return Close<true>();
      }
      return Fail(c, IsObject(depth_ - 1) ? "after object key:value pair"
                                          : "after array element");
    default:
      return Step::None();
  }
}

Scanner::Step Scanner::BeginValue(uint8_t c) {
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
  Step e = Step::None();
  switch (kind) {
    case Event::kBeginObject:
    case Event::kBeginArray:
      e = Open<true>(c);
      if (e.is_event() && e.event() == Event::kError) return e;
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
  return report_skip ? Step(Event::kSkipped) : e;
}

template <bool kTables>
Scanner::Step Scanner::Open(uint8_t c) {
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
bool Scanner::BeginRecord() {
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
Scanner::Step Scanner::Close() {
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

void Scanner::BeginString(bool key) {
  in_key_ = key;
  // A key matched against a table is decoded only as far as a row's key
  // could be spelled; any other text handed out is the caller's to hold,
  // so it may take no more than the budget has left.
  matched_key_ = key && !skipping_ && depth_ == members_depth_;
  string_.Begin(p_, /*decode=*/!skipping_,
                matched_key_ ? members_->longest() : TextCap(),
                /*stop_at_cap=*/matched_key_);
  state_ = kString;
}

Scanner::Step Scanner::InString() {
  switch (string_.Scan(p_, end_, stops_)) {
    case StringDecoder::End::kNeedMore:
      return Step::None();
    case StringDecoder::End::kBadByte:
      return Fail(string_.bad_byte(), string_.failure());
    case StringDecoder::End::kTooLong:
      return OverBudget();
    case StringDecoder::End::kClosed:
      break;
  }
  if (!skipping_) {
    text_ = string_.text();
    text_in_chunk_ = string_.in_chunk();
  }
  return StringEvent();
}

// A string has closed: a key leads to its value (or names a row), a text
// value is handed out.
Scanner::Step Scanner::StringEvent() {
  if (in_key_) {
    // Compact documents put the colon right after the key.
    if (p_ != end_ && *p_ == ':') {
      ++p_;
      state_ = kValue;
    } else {
      state_ = kColon;
    }
    if (skipping_) return Step::None();
    if (!matched_key_) return Event::kKey;
    MatchMember(/*named=*/string_.decoded_whole());
    return Step::None();
  }
  const bool report = EndValue();
  if (state_ == kNext) TakeComma(p_, end_);
  return report ? Step(Event::kString) : Step::None();
}

Scanner::Step Scanner::InNumber() {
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
    return EndValue() ? Step(Event::kNumber) : Step::None();
  }
  return Step::None();
}

Scanner::Step Scanner::InLiteral() {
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
      if (!EndValue()) return Step::None();
      if (literal_event_ == Event::kNull && depth_ == records_depth_) {
        // A null element of an array of records: a record with every slot
        // empty.
        if (!records_->Add()) return OverBudget();
        return Step::None();
      }
      return literal_event_;
    }
  }
  return Step::None();
}

}  // namespace vindle::json

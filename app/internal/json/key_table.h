// Matching an object's keys against the keys a reader knows (KeyTable), and
// what becomes of each member's value, by its kind (Member).
//
// How a key names a row: exactly, byte for byte; failing that, folded: ASCII
// letters in either case, U+017F LATIN SMALL LETTER LONG S for 's' and
// U+212A KELVIN SIGN for 'k' (simple case folding, which maps no other
// character to an ASCII letter). A key is matched once decoded, so an
// escaped letter counts as the letter. When several rows fit, the first
// exact one wins, else the first folded one.
//
//   const Member rows[] = {{"id", kStringKind}, {"name", kStringKind}};
//   const KeyTable table(rows);
//   table.Match("ID");  // 0

#ifndef VINDLE_JSON_KEY_TABLE_H_
#define VINDLE_JSON_KEY_TABLE_H_

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <vector>

#include "app/internal/json/blocks.h"

namespace vindle::json {

// The kinds of JSON value, one bit each.
inline constexpr uint8_t kObjectKind = 1;
inline constexpr uint8_t kArrayKind = 2;
inline constexpr uint8_t kStringKind = 4;
inline constexpr uint8_t kNumberKind = 8;
inline constexpr uint8_t kBoolKind = 16;
inline constexpr uint8_t kNullKind = 32;

// The kind of the value whose first byte is `c`, or 0 when no value starts
// with it.
constexpr uint8_t KindBit(uint8_t c) {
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

// One known key of an object, and what becomes of its value, by kind (the
// scanner's contract says how each is handed out).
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

  // The row that the decoded key `key` names; size() when none.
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

}  // namespace vindle::json

#endif  // VINDLE_JSON_KEY_TABLE_H_

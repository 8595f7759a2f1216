#include "app/internal/json/key_table.h"

#include <algorithm>

#include "app/internal/base/ascii.h"

namespace vindle::json {
namespace {

// True when `key` folds to the ASCII `name` (key_table.h).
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

// The most bytes a key that folds to `name` can hold: U+212A for a 'k' is
// three, U+017F for an 's' two.
size_t LongestSpelling(std::string_view name) {
  size_t n = 0;
  for (char c : name) {
    const char lower = AsciiLower(c);
    n += lower == 'k' ? 3 : lower == 's' ? 2 : 1;
  }
  return n;
}

}  // namespace

KeyTable::KeyTable(std::span<const Member> rows)
    : rows_(rows), prefixes_(rows.size()) {
  for (size_t i = 0; i < rows.size(); ++i) {
    const std::string_view key = rows[i].key;
    uint8_t& slot = exact_[Slot(key)];
    slot = slot == 0 ? static_cast<uint8_t>(i + 1) : kSeveral;
    slots_ = std::max<size_t>(slots_, rows[i].slot);
    longest_ = std::max(longest_, LongestSpelling(key));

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
// `several` rows share it, then the folded ones.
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

}  // namespace vindle::json

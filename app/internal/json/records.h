// Where a scan puts the records it fills from the object elements of a
// records array (scanner.h), and the budget that bounds what records and
// their texts take: the caller's, lent to the scanner (Scanner::Use), which
// owns none of it.
//
// A record is a row of `stride` slots, each the place of a text in the
// stream (Position; empty when none was given): the scanner puts the
// places of the plain texts it meets there, and the caller may put
// positions of its own in the record being filled (current()). The budget
// is a count of bytes: each record costs its fixed share, each text the
// scanner puts in a slot its size, and the caller charges what it keeps
// itself (Charge). Nothing is given back but by SetBudget.

#ifndef VINDLE_JSON_RECORDS_H_
#define VINDLE_JSON_RECORDS_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace vindle::json {

// A text's place: `at` is the offset of its first byte from the start of
// the first chunk the scanner was fed (Scanner::chunk_offset()), unless the
// caller marks it as a place of its own (kOwnPlace set).
struct Position {
  static constexpr uint64_t kOwnPlace = uint64_t{1} << 63;
  uint64_t at = 0;
  uint64_t size = 0;
};

class Records {
 public:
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

  // The records of the current (or last) records array: how many, and the
  // slots of record i, valid until the next record is added.
  size_t size() const { return count_; }
  std::span<Position> record(size_t i) {
    return {slots_.data() + i * stride_, stride_};
  }
  // The slots of the record being filled.
  std::span<Position> current() { return {current_, stride_}; }
  // Whether a record is being filled.
  bool filling() const { return current_ != nullptr; }

  // Forgets the records; the next ones have `stride` slots.
  void Start(size_t stride) {
    stride_ = stride;
    Clear();
  }
  // Forgets the records: the next records array, or none, starts afresh.
  void Clear() {
    count_ = 0;
    current_ = nullptr;
  }
  // No record is being filled any more.
  void Leave() { current_ = nullptr; }

  // A fresh record to fill, its slots empty, charged its cost; false,
  // adding nothing, when the budget has less.
  __attribute__((always_inline)) bool Add() {
    if (!Charge(record_cost_)) return false;
    const size_t at = count_ * stride_;
    if (slots_.size() < at + stride_) {
      slots_.resize(std::max(2 * slots_.size(), at + stride_));
    }
    current_ = slots_.data() + at;
    std::fill_n(current_, stride_, Position());
    ++count_;
    return true;
  }

  // `text` in slot `slot` (from 1) of the record being filled, charged its
  // size; false, storing nothing, when the budget has less.
  bool Put(size_t slot, Position text) {
    if (!Charge(text.size)) return false;
    current_[slot - 1] = text;
    return true;
  }

 private:
  // The slots of every record, stride_ per record; current_ those of the
  // record being filled.
  std::vector<Position> slots_;
  size_t count_ = 0;
  size_t stride_ = 0;
  Position* current_ = nullptr;
  size_t budget_ = SIZE_MAX;
  size_t record_cost_ = 0;
};

}  // namespace vindle::json

#endif  // VINDLE_JSON_RECORDS_H_

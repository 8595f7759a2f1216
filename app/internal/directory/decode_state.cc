/*
 * Holds the cluster being bound as places: a stream offset while its text lies in the chunk in
 * hand, or, with kOwnPlace set, an index into own_ for texts copied or taken into the arena.
 * EndChunk copies the texts still in the outgoing chunk into the arena, listed in copies_ by
 * offset, so no place is rewritten. View resolves the places to views for the filter, Take moves
 * them into a Cluster, and EndCluster empties the store.
 */
#include "app/internal/directory/decode_state.h"

#include <algorithm>
#include <span>

#include "app/internal/directory/schema.h"

namespace vindle {

// Only a view with exactly the data pointer and size of a string Keep() holds is moved out,
// leaving a null slot behind; arena copies, chunk views and parts of a kept string are copied.
std::string TextArena::Take(std::string_view s) {
  for (std::unique_ptr<std::string>& kept : kept_) {
    if (kept != nullptr && kept->data() == s.data() &&
        kept->size() == s.size()) {
      std::string out = std::move(*kept);
      kept.reset();
      return out;
    }
  }
  return std::string(s);
}

namespace {

constexpr size_t kFriendlyName =
    schema::RecordSlot(schema::Slot::kFriendlyName);
constexpr size_t kServerAddress =
    schema::RecordSlot(schema::Slot::kServerAddress);

}  // namespace

DecodeState::DecodeState(const schema::KeyTables& keys, size_t max_held)
    : set_keys_(keys.set),
      cluster_keys_(keys.cluster),
      server_keys_(keys.server) {
  records_.SetBudget(max_held, kServerCost);
}

void DecodeState::CopyFromChunk(json::Position p) {
  // Own places, empty texts and places before this chunk's start, which an earlier EndChunk
  // already copied, stay as they are.
  if ((p.at & json::Position::kOwnPlace) || p.size == 0 ||
      p.at < chunk_offset_) {
    return;
  }
  const std::string_view copy =
      arena_.Copy(chunk_.substr(p.at - chunk_offset_, p.size));
  // copies_ stays sorted while places arrive in stream order; one out of order leaves the sorting
  // to View().
  if (!copies_.empty() && copies_.back().first > p.at) copies_sorted_ = false;
  copies_.emplace_back(p.at, copy);
}

void DecodeState::EndChunk() {
  CopyFromChunk(id_);
  for (size_t i = 0; i < records_.size(); ++i) {
    for (const json::Position& p : records_.record(i)) CopyFromChunk(p);
  }
}

void DecodeState::BeginCluster() {
  // EndCluster(false) restores this, giving back what the cluster charged.
  cluster_budget_ = records_.budget();
  id_ = {};
  records_.Clear();
}

void DecodeState::Place(size_t slot, json::Position p) {
  if (slot == 0) {
    id_ = p;
  } else {
    records_.current()[slot - 1] = p;
  }
}

void DecodeState::KeepText(size_t slot, std::string_view text, bool in_chunk) {
  Place(slot, in_chunk ? PlaceOf(text) : Own(arena_.Copy(text)));
}

void DecodeState::KeepTaken(size_t slot, std::string text) {
  Place(slot, Own(arena_.Keep(std::move(text))));
}

std::string_view DecodeState::Stored(json::Position p) {
  if (p.at & json::Position::kOwnPlace) {
    return own_[p.at & ~json::Position::kOwnPlace];
  }
  // The places are mostly asked for in the order they were copied.
  if (next_copy_ < copies_.size() && copies_[next_copy_].first == p.at) {
    return copies_[next_copy_++].second;
  }
  // lower_bound relies on View() having sorted copies_; the entry after the hit becomes the next
  // first guess.
  const auto it =
      std::lower_bound(copies_.begin(), copies_.end(), p.at,
                       [](const std::pair<uint64_t, std::string_view>& c,
                          uint64_t at) { return c.first < at; });
  next_copy_ = static_cast<size_t>(it - copies_.begin()) + 1;
  return it->second;
}

ClusterView DecodeState::View() {
  if (!copies_sorted_) {
    std::sort(copies_.begin(), copies_.end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    copies_sorted_ = true;
  }
  next_copy_ = 0;
  const size_t n = records_.size();
  if (views_.size() < n) views_.resize(n);
  // With nothing owned or copied, every non-empty place lies in the chunk, so TextAt's tests are
  // skipped; an empty place gives a null view.
  if (own_.empty() && copies_.empty()) {
    // The common case: every text lies in the chunk in hand.
    auto in_chunk = [&](json::Position p) {
      return std::string_view(
          p.size == 0 ? nullptr : chunk_.data() + (p.at - chunk_offset_),
          p.size);
    };
    for (size_t i = 0; i < n; ++i) {
      const std::span<const json::Position> r = records_.record(i);
      views_[i].friendly_name = in_chunk(r[kFriendlyName - 1]);
      views_[i].server_address = in_chunk(r[kServerAddress - 1]);
    }
  } else {
    for (size_t i = 0; i < n; ++i) {
      const std::span<const json::Position> r = records_.record(i);
      views_[i].friendly_name = TextAt(r[kFriendlyName - 1]);
      views_[i].server_address = TextAt(r[kServerAddress - 1]);
    }
  }
  // Kept so that Take() hands the arena the very view the filter saw.
  id_view_ = TextAt(id_);
  return ClusterView{id_view_, std::span(views_.data(), n)};
}

Cluster DecodeState::Take() {
  Cluster c;
  c.id = arena_.Take(id_view_);
  const size_t n = records_.size();
  c.media_servers.resize(n);
  for (size_t i = 0; i < n; ++i) {
    c.media_servers[i].friendly_name = arena_.Take(views_[i].friendly_name);
    c.media_servers[i].server_address = arena_.Take(views_[i].server_address);
  }
  return c;
}

void DecodeState::EndCluster(bool kept) {
  if (!kept) records_.SetBudget(cluster_budget_);  // nothing of it stays
  arena_.Clear();
  own_.clear();
  copies_.clear();
  copies_sorted_ = true;
}

}  // namespace vindle

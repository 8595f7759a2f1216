// What a directory decode holds, with one owner: the budget of what it may
// hold (DecodeLimits::max_held), the scanner's tables of the record keys
// (the ones the sink names, cluster_sink.h), and, for the sink that keeps
// what a filter keeps, the cluster being bound: its id and its media
// servers as records of text places (json/records.h), and the store of the
// texts that need a copy. The scanner is lent the records and the budget
// (json::Scanner::Use) and owns none of it.
//
// A place is never rewritten: a text that lies in the chunk being scanned
// is its place in the stream; when the chunk is used up (EndChunk), the
// texts of the cluster that lie in it are copied into the store, which
// answers for their places from then on. The filter sees the cluster's
// texts as views (View), of the chunk in hand or of the store.
//
//   DecodeState state(schema::SelectionKeys(), limits.max_held);
//   scanner.Use(&state.records());
//   state.BeginChunk(chunk, scanner.chunk_offset());  // each chunk
//   state.BeginCluster(); ... state.KeepText(...); ... state.View(); ...
//   state.EndChunk();

#ifndef VINDLE_DIRECTORY_DECODE_STATE_H_
#define VINDLE_DIRECTORY_DECODE_STATE_H_

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/directory/decoder.h"
#include "app/internal/directory/schema.h"
#include "app/internal/entities/clusters.h"
#include "app/internal/json/key_table.h"
#include "app/internal/json/records.h"

namespace vindle {

// What a text list element and the records count against the limit of what
// a decode holds, besides their texts.
inline constexpr size_t kTextCost = sizeof(std::string);
inline constexpr size_t kServerCost = sizeof(MediaServer);
inline constexpr size_t kClusterCost = sizeof(Cluster);

// Copies of texts in blocks that never move, so that views of them stay
// valid until Clear(), and texts taken whole (Keep). The first block is
// kept for the next cluster.
class TextArena {
 public:
  // Keeps `s` as it is.
  std::string_view Keep(std::string s) {
    kept_.push_back(std::make_unique<std::string>(std::move(s)));
    return *kept_.back();
  }
  // `s` as a string of its own: the one Keep() holds when `s` is all of it
  // (handed over, so that it is never copied), else a copy.
  std::string Take(std::string_view s);
  std::string_view Copy(std::string_view s) {
    if (s.empty()) return {};
    if (blocks_.empty() || blocks_.back().size - used_ < s.size()) {
      const size_t size = std::max(kBlock, s.size());
      blocks_.push_back({std::make_unique_for_overwrite<char[]>(size), size});
      used_ = 0;
    }
    char* at = blocks_.back().data.get() + used_;
    std::memcpy(at, s.data(), s.size());
    used_ += s.size();
    return std::string_view(at, s.size());
  }
  void Clear() {
    kept_.clear();
    if (blocks_.empty()) return;
    if (blocks_[0].size != kBlock) {
      blocks_.clear();
    } else {
      blocks_.resize(1);
    }
    used_ = 0;
  }

 private:
  static constexpr size_t kBlock = size_t{16} << 10;
  struct Block {
    std::unique_ptr<char[]> data;
    size_t size;
  };
  std::vector<Block> blocks_;
  size_t used_ = 0;  // of the last block
  std::vector<std::unique_ptr<std::string>> kept_;
};

class DecodeState {
 public:
  DecodeState(const schema::KeyTables& keys, size_t max_held);

  // The scanner's tables of the document's, a cluster's and a media
  // server's keys.
  const json::KeyTable& set_keys() const { return set_keys_; }
  const json::KeyTable& cluster_keys() const { return cluster_keys_; }
  const json::KeyTable& server_keys() const { return server_keys_; }

  // The records and the budget, for json::Scanner::Use.
  json::Records& records() { return records_; }

  // Counts `bytes` more held; false, counting nothing, past the limit.
  bool Hold(size_t bytes) { return records_.Charge(bytes); }

  // The chunk the scanner is fed next, which starts at `offset` in the
  // stream.
  void BeginChunk(std::string_view chunk, uint64_t offset) {
    chunk_ = chunk;
    chunk_offset_ = offset;
  }
  // The chunk is used up: the texts of the cluster being bound that lie in
  // it are copied into the store.
  void EndChunk();

  // A cluster begins, with no id and no media servers.
  void BeginCluster();
  // Its media servers are none (null).
  void ClearServers() { records_.Clear(); }
  // A text the scanner handed out for the cluster's id (`slot` 0) or for
  // slot `slot` (from 1) of the media server being filled: a view of the
  // chunk in hand (`in_chunk`), else copied into the store.
  void KeepText(size_t slot, std::string_view text, bool in_chunk);
  // The same for a long text taken whole from the scanner, never copied.
  void KeepTaken(size_t slot, std::string text);
  // The cluster as the filter sees it, valid until the next call.
  ClusterView View();
  // The cluster View() showed is kept: its copy, the texts it took moved
  // out of the store.
  Cluster Take();
  // The cluster is done; unless kept, nothing of it stays held.
  void EndCluster(bool kept);

 private:
  // The text at `p`: usually in the chunk in hand.
  std::string_view TextAt(json::Position p) {
    const uint64_t in_chunk = p.at - chunk_offset_;
    if (in_chunk < chunk_.size()) {
      return std::string_view(chunk_.data() + in_chunk, p.size);
    }
    return p.size == 0 ? std::string_view() : Stored(p);
  }
  // The text at `p` when it lies in the store.
  std::string_view Stored(json::Position p);
  json::Position PlaceOf(std::string_view text) const {
    return {chunk_offset_ + static_cast<uint64_t>(text.data() - chunk_.data()),
            text.size()};
  }
  // Copies the text at `p` into the store when it lies in the chunk in
  // hand.
  void CopyFromChunk(json::Position p);
  void Place(size_t slot, json::Position p);
  json::Position Own(std::string_view stored) {
    own_.push_back(stored);
    return {json::Position::kOwnPlace | (own_.size() - 1), stored.size()};
  }

  const json::KeyTable& set_keys_;
  const json::KeyTable& cluster_keys_;
  const json::KeyTable& server_keys_;
  json::Records records_;  // the media servers' places, and the budget

  std::string_view chunk_;
  uint64_t chunk_offset_ = 0;

  // The cluster being bound: its id's place, the texts kept whole or
  // copied (own places: their index), and the copies of chunks' texts by
  // place, in the order they were made.
  json::Position id_;
  std::vector<std::string_view> own_;
  std::vector<std::pair<uint64_t, std::string_view>> copies_;
  bool copies_sorted_ = true;
  size_t next_copy_ = 0;  // where Stored() looks first
  TextArena arena_;
  std::vector<MediaServerView> views_;
  std::string_view id_view_;  // what View() showed
  // The budget when the cluster began.
  size_t cluster_budget_ = 0;
};

}  // namespace vindle

#endif  // VINDLE_DIRECTORY_DECODE_STATE_H_

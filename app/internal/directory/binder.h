// The directory's binder: walks the JSON scanner's events once, through the
// fixed shape of the document (set, clusters, cluster, mediaServers,
// server, REST paths), stating decoder.h's binding rules once, and hands
// every cluster to a sink (cluster_sink.h). The scanner matches each
// record's keys against the sink's tables and hands out only the values
// they report (or of the wrong kind); the rest it checks and skips on its
// own. What the decode holds (the budget, the key tables, the records, the
// text store) is the DecodeState's (decode_state.h), which the binder owns
// and lends the scanner and the sink; the binder holds only where it is in
// the document and the first type mismatch.
//
// The binder is compiled for each sink (binder.cc), so that its calls to
// the sink are direct.
//
//   Binder<KeepAllSink> b(limits, [](DecodeState*) { return KeepAllSink(); });
//   while (more bytes && !b.Feed(chunk)) {}
//   Result<std::optional<ClustersSet>> r = b.Finish(read_error);

#ifndef VINDLE_DIRECTORY_BINDER_H_
#define VINDLE_DIRECTORY_BINDER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "app/internal/base/error.h"
#include "app/internal/directory/cluster_sink.h"
#include "app/internal/directory/decode_state.h"
#include "app/internal/directory/decoder.h"
#include "app/internal/directory/schema.h"
#include "app/internal/entities/clusters.h"
#include "app/internal/json/scanner.h"

namespace vindle {

template <typename Sink>
class Binder {
 public:
  // `make_sink(&state)` makes the sink, which may keep the state.
  template <typename MakeSink>
  Binder(DecodeLimits limits, MakeSink make_sink)
      : limits_(limits),
        state_(Sink::Keys(), limits.max_held),
        sink_(make_sink(&state_)) {
    scanner_.Use(&state_.records());
  }
  Binder(const Binder&) = delete;
  Binder& operator=(const Binder&) = delete;

  // As DirectoryDecoder::Feed and DirectoryDecoder::Finish.
  bool Feed(std::string_view chunk);
  Result<std::optional<ClustersSet>> Finish(const Status& read_error);

 private:
  // The innermost container being bound.
  enum Level : uint8_t {
    kTop,       // outside the document
    kSet,       // the document object
    kClusters,  // its "clusters" array
    kCluster,   // one cluster object
    kServers,   // its "mediaServers" array
    kRecords,   // the same, its elements the scanner's records
    kServer,    // one media server object
    kPaths,     // its "mediaBridgesRestPaths" array
  };

  void Scan(std::string_view chunk);
  void Pump();
  void On(json::Event e);
  void OnTop(json::Event e);
  template <typename R>
  void OnMember(std::span<const schema::Field<R>> fields, json::Event e);
  template <typename R>
  Level ListOf() const;
  template <typename R>
  void BeginList(const schema::Field<R>& field);
  void EndList(Level list);
  void CloseList();
  void OnElement(json::Event e);
  void NewCluster();
  void EndCluster();
  void NewServer();
  void Mismatch(json::Event e, const char* path, const char* type);
  void NoteMismatch(json::Event e, const char* path, const char* type);

  // Counts `bytes` more held; false (and the decode is over) past the limit.
  // The scanner counts the records and their texts itself, against the
  // same budget.
  bool Hold(size_t bytes) {
    if (state_.Hold(bytes)) return true;
    too_large_ = true;
    return false;
  }

  const DecodeLimits limits_;
  DecodeState state_;
  Sink sink_;
  json::Scanner scanner_;
  Level level_ = kTop;

  bool have_doc_ = false;  // the top-level value is an object

  // The row of the list being bound, by the level of the object that holds
  // it: that object's table expects the row after it once the list closes.
  size_t list_row_[kPaths + 1] = {};

  std::string mismatch_;  // the first type mismatch, if any

  bool too_large_ = false;  // past the limit: the decode is over
};

}  // namespace vindle

#endif  // VINDLE_DIRECTORY_BINDER_H_

#include "app/internal/directory/binder.h"

#include <type_traits>

#include "app/internal/base/size_text.h"
#include "app/internal/directory/filter_sink.h"
#include "app/internal/directory/keep_all_sink.h"

namespace vindle {
namespace {

using json::Event;
using schema::Field;
using schema::Shape;

// The JSON kind a value starting with event `e` has, as mismatch texts say.
const char* KindName(Event e) {
  switch (e) {
    case Event::kBeginObject:
      return "object";
    case Event::kBeginArray:
      return "array";
    case Event::kString:
      return "string";
    case Event::kTrue:
    case Event::kFalse:
      return "bool";
    default:
      return "number";
  }
}

bool IsContainer(Event e) {
  return e == Event::kBeginObject || e == Event::kBeginArray;
}

}  // namespace

template <typename Sink>
bool Binder<Sink>::Feed(std::string_view chunk) {
  if (!scanner_.done() && scanner_.error().empty() && !too_large_) {
    Scan(chunk);
    if (level_ >= kCluster) sink_.EndChunk();
  }
  return scanner_.done() || !scanner_.error().empty() || too_large_;
}

template <typename Sink>
Result<std::optional<ClustersSet>> Binder<Sink>::Finish(
    const Status& read_error) {
  if (too_large_ || scanner_.over_budget()) {
    return Error("decoded directory larger than " + SizeText(limits_.max_held));
  }
  if (!scanner_.done() && scanner_.error().empty()) {
    if (!read_error.ok()) return read_error.error();
    // Only a top-level number needs the end of the stream to be whole.
    scanner_.EndOfInput();
    Scan({});
  }
  if (!scanner_.error().empty()) return Error(scanner_.error());
  if (!scanner_.done()) {
    return Error(scanner_.started() ? "unexpected EOF" : "EOF");
  }
  if (!mismatch_.empty()) return Error(mismatch_);
  if (!have_doc_) return std::optional<ClustersSet>();
  return std::optional<ClustersSet>(sink_.Take());
}

template <typename Sink>
void Binder<Sink>::Scan(std::string_view chunk) {
  scanner_.Feed(chunk);
  state_.BeginChunk(chunk, scanner_.chunk_offset());
  Pump();
}

template <typename Sink>
void Binder<Sink>::Pump() {
  for (;;) {
    const Event e = scanner_.Next();
    if (e == Event::kNeedMore || e == Event::kDone || e == Event::kError) {
      if (scanner_.over_budget()) too_large_ = true;
      return;
    }
    On(e);
    if (too_large_) return;
  }
}

template <typename Sink>
void Binder<Sink>::On(Event e) {
  switch (level_) {
    case kTop:
      OnTop(e);
      return;
    case kSet:
      if (e == Event::kEndObject) {
        level_ = kTop;
        return;
      }
      return OnMember(schema::SetFields(), e);
    case kCluster:
      if (e == Event::kEndObject) return EndCluster();
      return OnMember(schema::ClusterFields(), e);
    case kServer:
      if (e == Event::kEndObject) {
        level_ = kServers;
        return;
      }
      return OnMember(schema::ServerFields(), e);
    case kRecords:
      if (e == Event::kEndArray) return CloseList();
      // An element that is no media server, or a value of the record the
      // scanner is filling.
      if (e == Event::kSkipped && scanner_.skipped_record()) {
        return NoteMismatch(scanner_.skipped_kind(), "clusters.mediaServers",
                            "MediaServer");
      }
      return OnMember(schema::ServerFields(), e);
    case kClusters:
    case kServers:
    case kPaths:
      if (e == Event::kEndArray) return CloseList();
      return OnElement(e);
  }
}

template <typename Sink>
void Binder<Sink>::OnTop(Event e) {
  if (e == Event::kBeginObject) {
    have_doc_ = true;
    level_ = kSet;
    scanner_.MatchKeys(state_.set_keys());
  } else if (e != Event::kNull) {  // null: no document
    Mismatch(e, "", "ClustersSet");
  }
}

// A value the scanner handed out for a member of a record of type R: a
// text, a list opening or null, or a value of the wrong kind (kSkipped).
template <typename Sink>
template <typename R>
void Binder<Sink>::OnMember(std::span<const Field<R>> fields, Event e) {
  const Field<R>& f = fields[scanner_.member()];
  if (e == Event::kSkipped) {
    NoteMismatch(scanner_.skipped_kind(), f.path,
                 scanner_.skipped_element() ? "string" : f.type);
    return;
  }
  switch (f.shape) {
    case Shape::kText:  // a string: the scanner quietly skips null
      if constexpr (!std::is_same_v<R, ClustersSet>) {
        if (!Hold(scanner_.text().size())) return;
        sink_.Text(f, ScannedText(&scanner_));
      }
      return;
    case Shape::kTextList:
    case Shape::kRecordList: {
      const Level list = ListOf<R>();
      BeginList(f);
      if (e == Event::kBeginArray) {
        list_row_[level_] = scanner_.member();
        level_ = list;
      } else {  // null: an empty list
        EndList(list);
      }
      return;
    }
  }
}

// The level of the list that the member of a record of type R just handed
// out opens.
template <typename Sink>
template <typename R>
typename Binder<Sink>::Level Binder<Sink>::ListOf() const {
  if constexpr (std::is_same_v<R, ClustersSet>) {
    return kClusters;
  } else if constexpr (std::is_same_v<R, Cluster>) {
    // The sink's tables may make the media servers the scanner's records.
    const bool records =
        state_.cluster_keys()[scanner_.member()].records != nullptr;
    return records ? kRecords : kServers;
  } else {
    return kPaths;
  }
}

// A list of a record of type R begins: it replaces an earlier one.
template <typename Sink>
template <typename R>
void Binder<Sink>::BeginList([[maybe_unused]] const Field<R>& field) {
  if constexpr (std::is_same_v<R, ClustersSet>) {
    sink_.BeginClusters();
  } else if constexpr (std::is_same_v<R, Cluster>) {
    sink_.BeginServers();
  } else {
    sink_.BeginPaths(field);
  }
}

// The list at `list` is complete.
template <typename Sink>
void Binder<Sink>::EndList(Level list) {
  if (list == kPaths) {
    sink_.EndPaths();
  } else if (list != kClusters) {
    sink_.EndServers();
  }
}

template <typename Sink>
void Binder<Sink>::CloseList() {
  EndList(level_);
  switch (level_) {
    case kClusters:
      level_ = kSet;
      scanner_.MatchKeys(state_.set_keys(), list_row_[kSet] + 1);
      return;
    case kServers:
    case kRecords:
      level_ = kCluster;
      scanner_.MatchKeys(state_.cluster_keys(), list_row_[kCluster] + 1);
      return;
    default:  // kPaths
      level_ = kServer;
      scanner_.MatchKeys(state_.server_keys(), list_row_[kServer] + 1);
      return;
  }
}

template <typename Sink>
void Binder<Sink>::OnElement(Event e) {
  switch (level_) {
    case kClusters:
      if (e == Event::kBeginObject) {
        NewCluster();
        level_ = kCluster;
        scanner_.MatchKeys(state_.cluster_keys());
      } else if (e == Event::kNull) {  // an all-empty cluster
        NewCluster();
        if (!too_large_) EndCluster();
      } else {
        Mismatch(e, "clusters", "Cluster");
      }
      return;
    case kServers:
      if (e == Event::kBeginObject) {
        NewServer();
        level_ = kServer;
        scanner_.MatchKeys(state_.server_keys());
      } else if (e == Event::kNull) {  // an all-empty media server
        NewServer();
      } else {
        Mismatch(e, "clusters.mediaServers", "MediaServer");
      }
      return;
    default:  // kPaths
      if (e == Event::kString || e == Event::kNull) {
        // A null is an empty path: text() still shows an earlier text.
        const size_t size = e == Event::kString ? scanner_.text().size() : 0;
        if (!Hold(kTextCost + size)) return;
        sink_.Path(e == Event::kString ? ScannedText(&scanner_)
                                       : ScannedText());
      } else {
        Mismatch(e, "clusters.mediaServers.mediaBridgesRestPaths", "string");
      }
      return;
  }
}

template <typename Sink>
void Binder<Sink>::NewCluster() {
  sink_.BeginCluster();
  Hold(kClusterCost);
}

template <typename Sink>
void Binder<Sink>::EndCluster() {
  level_ = kClusters;
  sink_.EndCluster();
}

template <typename Sink>
void Binder<Sink>::NewServer() {
  if (!Hold(kServerCost)) return;
  sink_.BeginServer();
}

// Records the first type mismatch at a value that starts with event `e`; a
// container of the wrong kind is skipped whole.
template <typename Sink>
void Binder<Sink>::Mismatch(Event e, const char* path, const char* type) {
  if (IsContainer(e)) scanner_.SkipRest();
  NoteMismatch(e, path, type);
}

// The same for a value the scanner is skipping already.
template <typename Sink>
void Binder<Sink>::NoteMismatch(Event e, const char* path, const char* type) {
  if (!mismatch_.empty()) return;
  mismatch_ = std::string("cannot unmarshal ") + KindName(e) + " into ";
  mismatch_ +=
      path[0] == '\0' ? std::string("value") : std::string("field ") + path;
  mismatch_ += " of type ";
  mismatch_ += type;
}

template class Binder<KeepAllSink>;
template class Binder<FilterSink>;

}  // namespace vindle

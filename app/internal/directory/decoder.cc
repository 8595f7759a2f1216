#include "app/internal/directory/decoder.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/base/size_text.h"
#include "app/internal/directory/decode_state.h"
#include "app/internal/directory/schema.h"
#include "app/internal/json/scanner.h"

namespace vindle {
namespace {

using json::Event;
using schema::Field;
using schema::RecordSlot;
using schema::Shape;
using schema::Slot;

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

// Moves the elements of `from` into `to`, which ends up at their exact size;
// `from` keeps its capacity for the next list.
template <typename T>
void MoveExact(std::vector<T>* from, std::vector<T>* to) {
  std::vector<T> exact;
  exact.reserve(from->size());
  for (T& x : *from) exact.push_back(std::move(x));
  from->clear();
  *to = std::move(exact);
}

// A text at least this long that the scanner decoded into its buffer is
// kept in that buffer (Scanner::TakeText), never copied: a long text costs
// a decode its size once.
constexpr size_t kTakenText = size_t{4} << 10;

}  // namespace

// The binder: follows the scanner's events through the fixed shape of the
// document (set, clusters, cluster, mediaServers, server, REST paths). The
// scanner matches each record's keys against its table and hands out only
// the values that are stored (or of the wrong kind); the rest it checks
// and skips on its own. On the filtered path the media servers are records
// the scanner fills in state_ with the places of their two texts, handing
// out only what needs a copy, and the binder meets them at the cluster's
// end. state_ holds all that the decode holds.
struct DirectoryDecoder::Impl {
  // The innermost container being bound.
  enum Level : uint8_t {
    kTop,       // outside the document
    kSet,       // the document object
    kClusters,  // its "clusters" array
    kCluster,   // one cluster object
    kServers,   // its "mediaServers" array
    kServer,    // one media server object
    kPaths,     // its "mediaBridgesRestPaths" array
  };

  Impl(const ClusterFilter* filter, DecodeLimits limits)
      : filter_(filter),
        limits_(limits),
        state_(filter != nullptr, limits.max_held) {
    scanner_.Use(&state_.records());
  }

  void Pump();
  void On(Event e);
  void OnTop(Event e);
  template <typename R>
  void OnMember(std::span<const Field<R>> fields, R* record, Event e);
  void OnElement(Event e);
  void OpenList();
  void NullList();
  void CloseList();
  void NewCluster();
  void EndCluster();
  void NewServer();
  void Store(Slot slot);
  void Feed(std::string_view chunk) {
    scanner_.Feed(chunk);
    state_.BeginChunk(chunk, scanner_.chunk_offset());
    Pump();
  }

  // The text the scanner handed out last, as a string: its buffer when it
  // holds a long text, so that the text is never copied.
  std::string TakeText() {
    if (!scanner_.text_in_chunk() && scanner_.text().size() >= kTakenText) {
      return scanner_.TakeText();
    }
    return std::string(scanner_.text());
  }

  // Records the first type mismatch at a value that starts with event `e`;
  // a container of the wrong kind is skipped whole.
  void Mismatch(Event e, const char* path, const char* type) {
    if (IsContainer(e)) scanner_.SkipRest();
    NoteMismatch(e, path, type);
  }

  // The same for a value the scanner is skipping already.
  void NoteMismatch(Event e, const char* path, const char* type) {
    if (!mismatch_.empty()) return;
    mismatch_ = std::string("cannot unmarshal ") + KindName(e) + " into ";
    mismatch_ +=
        path[0] == '\0' ? std::string("value") : std::string("field ") + path;
    mismatch_ += " of type ";
    mismatch_ += type;
  }

  bool filtered() const { return filter_ != nullptr; }

  // Counts `bytes` more held; false (and the decode is over) past the limit.
  // The scanner counts the media servers of the filtered path and their
  // texts itself, against the same budget.
  bool Hold(size_t bytes) {
    if (state_.Hold(bytes)) return true;
    too_large_ = true;
    return false;
  }

  const ClusterFilter* filter_;
  const DecodeLimits limits_;
  DecodeState state_;
  json::Scanner scanner_;
  Level level_ = kTop;

  bool have_doc_ = false;
  ClustersSet doc_;

  // Unfiltered: the cluster and the media server being bound, and the list
  // a "mediaBridgesRestPaths" array fills. The "mediaServers" list of the
  // cluster and the "mediaBridgesRestPaths" list of the server fill here
  // and move to their record at their exact size when they close: no
  // growth slack stays in the records.
  Cluster* cluster_ = nullptr;
  MediaServer* server_ = nullptr;
  std::vector<std::string>* paths_target_ = nullptr;
  std::vector<MediaServer> servers_;
  std::vector<std::string> paths_;

  // Filtered: the cluster being bound is held by state_.

  // The row of the list being bound, by level: the table of the object that
  // holds the list expects the row after it once the list closes.
  size_t list_row_[kPaths + 1] = {};

  std::string mismatch_;  // the first type mismatch, if any

  bool too_large_ = false;  // the records went past the limit: the decode is
                            // over
};

void DirectoryDecoder::Impl::Pump() {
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

void DirectoryDecoder::Impl::On(Event e) {
  switch (level_) {
    case kTop:
      OnTop(e);
      return;
    case kSet:
      if (e == Event::kEndObject) {
        level_ = kTop;
        return;
      }
      return OnMember(schema::SetFields(), &doc_, e);
    case kCluster:
      if (e == Event::kEndObject) return EndCluster();
      return OnMember(schema::ClusterFields(), cluster_, e);
    case kServer:
      if (e == Event::kEndObject) {
        level_ = kServers;
        return;
      }
      return OnMember(schema::ServerFields(), server_, e);
    case kClusters:
    case kServers:
    case kPaths:
      if (e == Event::kEndArray) return CloseList();
      if (level_ == kServers && filtered()) {
        // An element that is no media server, or a member of the one the
        // scanner is filling.
        if (e == Event::kSkipped && scanner_.skipped_record()) {
          return NoteMismatch(scanner_.skipped_kind(), "clusters.mediaServers",
                              "MediaServer");
        }
        return OnMember(schema::ServerFields(), server_, e);
      }
      return OnElement(e);
  }
}

void DirectoryDecoder::Impl::OnTop(Event e) {
  if (e == Event::kBeginObject) {
    have_doc_ = true;
    level_ = kSet;
    scanner_.MatchKeys(state_.set_keys());
  } else if (e != Event::kNull) {  // null: no document
    Mismatch(e, "", "ClustersSet");
  }
}

// A value the scanner handed out for a member of `record`: a stored text, a
// list opening or null, or a value of the wrong kind (kSkipped).
template <typename R>
void DirectoryDecoder::Impl::OnMember(std::span<const Field<R>> fields,
                                      R* record, Event e) {
  const Field<R>& f = fields[scanner_.member()];
  if (e == Event::kSkipped) {
    NoteMismatch(scanner_.skipped_kind(), f.path,
                 scanner_.skipped_element() ? "string" : f.type);
    return;
  }
  switch (f.shape) {
    case Shape::kText:  // a string: the scanner quietly skips null
      if (!Hold(scanner_.text().size())) return;
      if (filtered()) {
        Store(f.slot);
      } else {
        record->*(f.text) = TakeText();
      }
      return;
    case Shape::kTextList:  // only reported when stored
      paths_target_ = &(record->*(f.texts));
      [[fallthrough]];
    case Shape::kRecordList:
      if (e == Event::kBeginArray) {
        OpenList();
      } else {
        NullList();
      }
      return;
  }
}

// Keeps a text of the filtered cluster being bound: its id, or a text of
// the media server the scanner is filling that it could not keep itself.
void DirectoryDecoder::Impl::Store(Slot slot) {
  const size_t at = slot == Slot::kId ? 0 : RecordSlot(slot);
  if (!scanner_.text_in_chunk() && scanner_.text().size() >= kTakenText) {
    state_.KeepTaken(at, scanner_.TakeText());
  } else {
    state_.KeepText(at, scanner_.text(), scanner_.text_in_chunk());
  }
}

void DirectoryDecoder::Impl::OpenList() {
  list_row_[level_] = scanner_.member();
  switch (level_) {
    case kSet:
      doc_.clusters.clear();  // a repeated key replaces the earlier list
      level_ = kClusters;
      return;
    case kCluster:
      // Filtered, the scanner starts its records afresh.
      if (!filtered()) servers_.clear();
      level_ = kServers;
      return;
    default:  // kServer
      paths_.clear();
      level_ = kPaths;
      return;
  }
}

void DirectoryDecoder::Impl::NullList() {
  switch (level_) {
    case kSet:
      doc_.clusters.clear();
      return;
    case kCluster:
      if (filtered()) {
        state_.ClearServers();
      } else {
        cluster_->media_servers.clear();
      }
      return;
    default:  // kServer
      paths_target_->clear();
      return;
  }
}

void DirectoryDecoder::Impl::CloseList() {
  switch (level_) {
    case kClusters:
      level_ = kSet;
      scanner_.MatchKeys(state_.set_keys(), list_row_[kSet] + 1);
      return;
    case kServers:
      if (!filtered()) MoveExact(&servers_, &cluster_->media_servers);
      level_ = kCluster;
      scanner_.MatchKeys(state_.cluster_keys(), list_row_[kCluster] + 1);
      return;
    default:  // kPaths
      MoveExact(&paths_, paths_target_);
      level_ = kServer;
      scanner_.MatchKeys(state_.server_keys(), list_row_[kServer] + 1);
      return;
  }
}

void DirectoryDecoder::Impl::OnElement(Event e) {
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
    case kServers:  // unfiltered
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
    default:  // kPaths, only bound unfiltered
      if (e == Event::kString || e == Event::kNull) {
        // A null is an empty path: text() still shows an earlier text.
        const size_t size = e == Event::kString ? scanner_.text().size() : 0;
        if (!Hold(kTextCost + size)) return;
        std::string& path = paths_.emplace_back();
        if (e == Event::kString) path = TakeText();
      } else {
        Mismatch(e, "clusters.mediaServers.mediaBridgesRestPaths", "string");
      }
      return;
  }
}

void DirectoryDecoder::Impl::NewCluster() {
  state_.BeginCluster();
  if (!Hold(kClusterCost)) return;
  if (!filtered()) cluster_ = &doc_.clusters.emplace_back();
}

void DirectoryDecoder::Impl::EndCluster() {
  level_ = kClusters;
  if (!filtered()) return;
  const bool keep = filter_->Keep(state_.View());
  if (keep) doc_.clusters.push_back(state_.Take());
  state_.EndCluster(keep);
}

void DirectoryDecoder::Impl::NewServer() {  // unfiltered
  if (!Hold(kServerCost)) return;
  server_ = &servers_.emplace_back();
}

DirectoryDecoder::DirectoryDecoder(const ClusterFilter* filter,
                                   DecodeLimits limits)
    : impl_(std::make_unique<Impl>(filter, limits)) {}
DirectoryDecoder::~DirectoryDecoder() = default;

bool DirectoryDecoder::Feed(std::string_view chunk) {
  json::Scanner& s = impl_->scanner_;
  if (!s.done() && s.error().empty() && !impl_->too_large_) {
    impl_->Feed(chunk);
    if (impl_->filtered() && impl_->level_ >= Impl::kCluster) {
      impl_->state_.EndChunk();
    }
  }
  return s.done() || !s.error().empty() || impl_->too_large_;
}

Result<std::optional<ClustersSet>> DirectoryDecoder::Finish(
    const Status& read_error) {
  json::Scanner& s = impl_->scanner_;
  if (impl_->too_large_ || s.over_budget()) {
    return Error("decoded directory larger than " +
                 SizeText(impl_->limits_.max_held));
  }
  if (!s.done() && s.error().empty()) {
    if (!read_error.ok()) return read_error.error();
    // Only a top-level number needs the end of the stream to be whole.
    s.EndOfInput();
    impl_->Feed({});
  }
  if (!s.error().empty()) return Error(s.error());
  if (!s.done()) return Error(s.started() ? "unexpected EOF" : "EOF");
  if (!impl_->mismatch_.empty()) return Error(impl_->mismatch_);
  if (!impl_->have_doc_) return std::optional<ClustersSet>();
  return std::optional<ClustersSet>(std::move(impl_->doc_));
}

Result<std::optional<ClustersSet>> DecodeDirectory(std::string_view body,
                                                   const ClusterFilter* filter,
                                                   DecodeLimits limits) {
  DirectoryDecoder d(filter, limits);
  d.Feed(body);
  return d.Finish(Status());
}

}  // namespace vindle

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

// What a text list element and the records count against the limit of what
// a decode holds, besides their texts.
constexpr size_t kTextCost = sizeof(std::string);
constexpr size_t kServerCost = sizeof(MediaServer);
constexpr size_t kClusterCost = sizeof(Cluster);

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

// Copies of texts in blocks that never move, so that views of them stay
// valid until Clear(), and texts taken whole (Keep). The first block is
// kept for the next cluster.
class TextArena {
 public:
  // Keeps `s` (at least kTakenText bytes) as it is.
  std::string_view Keep(std::string s) {
    kept_.push_back(std::make_unique<std::string>(std::move(s)));
    return *kept_.back();
  }

  // `s` as a string of its own: the one Keep() holds when `s` is all of it
  // (handed over, so that it is never copied), else a copy.
  std::string Take(std::string_view s) {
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

}  // namespace

// The binder: follows the scanner's events through the fixed shape of the
// document (set, clusters, cluster, mediaServers, server, REST paths). The
// scanner matches each record's keys against its table and hands out only
// the values that are stored (or of the wrong kind); the rest it checks
// and skips on its own. On the filtered path the media servers are the
// scanner's records: it keeps views of their two texts itself and hands out
// only what needs a copy, and the binder meets them at the cluster's end.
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
        set_members_(schema::SetKeys(filter != nullptr)),
        cluster_members_(schema::ClusterKeys(filter != nullptr)),
        server_members_(schema::ServerKeys(filter != nullptr)) {
    scanner_.records().SetBudget(limits.max_held, kServerCost);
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

  // The text the scanner handed out last, as a string: its buffer when it
  // holds a long text, so that the text is never copied.
  std::string TakeText() {
    if (!scanner_.text_in_chunk() && scanner_.text().size() >= kTakenText) {
      return scanner_.TakeText();
    }
    return std::string(scanner_.text());
  }
  void Spill(std::string_view chunk);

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
  // What the records hold is counted by the scanner, which counts the media
  // servers of the filtered path and their texts itself.
  bool Hold(size_t bytes) {
    if (scanner_.records().Charge(bytes)) return true;
    too_large_ = true;
    return false;
  }

  const ClusterFilter* filter_;
  const DecodeLimits limits_;
  const json::KeyTable& set_members_;
  const json::KeyTable& cluster_members_;
  const json::KeyTable& server_members_;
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

  // Filtered: the cluster being bound is views, of the chunk when a text
  // lies whole in it and needs no decoding, else of copies in arena_. At
  // the end of each chunk the views of it are copied too (Spill). Its media
  // servers are the scanner's records (their slots: RecordSlot), shown to
  // the filter as views_.
  std::string_view id_;
  std::vector<MediaServerView> views_;
  TextArena arena_;

  // The row of the list being bound, by level: the table of the object that
  // holds the list expects the row after it once the list closes.
  size_t list_row_[kPaths + 1] = {};

  std::string mismatch_;  // the first type mismatch, if any

  // What the scanner's budget (DecodeLimits::max_held less what the records
  // hold) was when the cluster being bound began.
  size_t cluster_budget_ = 0;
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
    scanner_.MatchKeys(set_members_);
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
  std::string_view text = scanner_.text();
  if (!scanner_.text_in_chunk()) {
    text = text.size() >= kTakenText ? arena_.Keep(scanner_.TakeText())
                                     : arena_.Copy(text);
  }
  if (slot == Slot::kId) {
    id_ = text;
  } else if (slot != Slot::kNone) {
    scanner_.records().current()[RecordSlot(slot) - 1] = text;
  }
}

// The chunk is used up: the views of it that the cluster being bound holds
// become views of copies.
void DirectoryDecoder::Impl::Spill(std::string_view chunk) {
  const auto begin = reinterpret_cast<uintptr_t>(chunk.data());
  auto spill = [&](std::string_view* text) {
    if (reinterpret_cast<uintptr_t>(text->data()) - begin < chunk.size()) {
      *text = arena_.Copy(*text);
    }
  };
  spill(&id_);
  for (size_t i = 0; i < scanner_.records().size(); ++i) {
    for (std::string_view& text : scanner_.records().record(i)) spill(&text);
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
        scanner_.records().Clear();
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
      scanner_.MatchKeys(set_members_, list_row_[kSet] + 1);
      return;
    case kServers:
      if (!filtered()) MoveExact(&servers_, &cluster_->media_servers);
      level_ = kCluster;
      scanner_.MatchKeys(cluster_members_, list_row_[kCluster] + 1);
      return;
    default:  // kPaths
      MoveExact(&paths_, paths_target_);
      level_ = kServer;
      scanner_.MatchKeys(server_members_, list_row_[kServer] + 1);
      return;
  }
}

void DirectoryDecoder::Impl::OnElement(Event e) {
  switch (level_) {
    case kClusters:
      if (e == Event::kBeginObject) {
        NewCluster();
        level_ = kCluster;
        scanner_.MatchKeys(cluster_members_);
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
        scanner_.MatchKeys(server_members_);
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
  cluster_budget_ = scanner_.records().budget();
  if (!Hold(kClusterCost)) return;
  if (!filtered()) {
    cluster_ = &doc_.clusters.emplace_back();
    return;
  }
  id_ = {};
  scanner_.records().Clear();
}

void DirectoryDecoder::Impl::EndCluster() {
  level_ = kClusters;
  if (!filtered()) return;
  const size_t n = scanner_.records().size();
  if (views_.size() < n) views_.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const std::span<const std::string_view> r = scanner_.records().record(i);
    views_[i].friendly_name = r[RecordSlot(Slot::kFriendlyName) - 1];
    views_[i].server_address = r[RecordSlot(Slot::kServerAddress) - 1];
  }
  const ClusterView view{id_, std::span(views_.data(), n)};
  if (filter_->Keep(view)) {
    Cluster& c = doc_.clusters.emplace_back();
    c.id = arena_.Take(id_);
    c.media_servers.resize(n);
    for (size_t i = 0; i < n; ++i) {
      c.media_servers[i].friendly_name = arena_.Take(views_[i].friendly_name);
      c.media_servers[i].server_address = arena_.Take(views_[i].server_address);
    }
  } else {
    scanner_.records().SetBudget(cluster_budget_);  // nothing of it stays
  }
  arena_.Clear();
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
    s.Feed(chunk);
    impl_->Pump();
    if (impl_->filtered() && impl_->level_ >= Impl::kCluster) {
      impl_->Spill(chunk);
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
    s.Feed({});
    s.EndOfInput();
    impl_->Pump();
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

#include "app/internal/directory/decoder.h"

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "app/internal/base/ascii.h"
#include "app/internal/base/size_text.h"
#include "app/internal/json/scanner.h"

namespace vindle {
namespace {

using json::Event;

// How a field holds its value.
enum class Shape : uint8_t {
  kText,        // a JSON string
  kTextList,    // an array of strings
  kRecordList,  // an array of objects: "clusters", "mediaServers"
};

// One field of a record type R: its key, how a type mismatch names it, and
// where its value goes.
template <typename R>
struct Field {
  std::string_view key;
  const char* path;  // path of keys, for type-mismatch texts
  const char* type;  // "string", "[]string", "[]MediaServer", ...
  Shape shape;
  bool kept_filtered;  // stored on the filtered path too
  std::string R::*text = nullptr;
  std::vector<std::string> R::*texts = nullptr;
};

// The tables: adding a field to a record is one row here.
const Field<ClustersSet> kSetFields[] = {
    {"clusters", "clusters", "[]Cluster", Shape::kRecordList, true},
};
const Field<Cluster> kClusterFields[] = {
    {"mediaServers", "clusters.mediaServers", "[]MediaServer",
     Shape::kRecordList, true},
    {"id", "clusters.id", "string", Shape::kText, true, &Cluster::id},
    {"name", "clusters.name", "string", Shape::kText, false, &Cluster::name},
    {"type", "clusters.type", "string", Shape::kText, false, &Cluster::type},
};
const Field<MediaServer> kServerFields[] = {
    {"mediaBridgesRestPaths", "clusters.mediaServers.mediaBridgesRestPaths",
     "[]string", Shape::kTextList, false, nullptr,
     &MediaServer::media_bridges_rest_paths},
    {"friendlyName", "clusters.mediaServers.friendlyName", "string",
     Shape::kText, true, &MediaServer::friendly_name},
    {"serverAddress", "clusters.mediaServers.serverAddress", "string",
     Shape::kText, true, &MediaServer::server_address},
    {"state", "clusters.mediaServers.state", "string", Shape::kText, false,
     &MediaServer::state},
};

// True when `key` equals the ASCII `name` under simple case folding: ASCII
// letters in either case, U+017F LATIN SMALL LETTER LONG S for 's' and
// U+212A KELVIN SIGN for 'k'.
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

// Whether `a` and `b` hold the same bytes: keys are short, so eight bytes
// at a time, without a library call.
bool SameKey(std::string_view a, std::string_view b) {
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

// The field `key` names: an exact match first, then a case-folded one.
template <typename R, size_t N>
const Field<R>* MatchKey(const Field<R> (&fields)[N], std::string_view key) {
  for (const Field<R>& f : fields) {
    if (SameKey(key, f.key)) return &f;
  }
  for (const Field<R>& f : fields) {
    if (FoldedEqual(key, f.key)) return &f;
  }
  return nullptr;
}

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

// A recycled text buffer keeps its capacity for the next record, unless a
// large text left it large.
constexpr size_t kKeptCapacity = size_t{4} << 10;
void Recycle(std::string* s) {
  if (s->capacity() > kKeptCapacity) {
    std::string().swap(*s);
  } else {
    s->clear();
  }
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

}  // namespace

// The binder: follows the scanner's events through the fixed shape of the
// document (set, clusters, cluster, mediaServers, server, REST paths) and
// has the scanner skip every value that has no field.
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
      : filter_(filter), limits_(limits) {
    scanner_.LimitText(limits.max_string);
  }

  void Pump();
  void On(Event e);
  void OnTop(Event e);
  template <typename R>
  void OnMember(const Field<R>* f, R* record, Event e);
  void OnElement(Event e);
  template <typename R, size_t N>
  void OnKey(const Field<R> (&fields)[N]);
  void OpenList();
  void NullList();
  void CloseList();
  void NewCluster();
  void EndCluster();
  MediaServer* NewServer();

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
  bool Hold(size_t bytes) {
    held_ += bytes;
    if (held_ <= limits_.max_held) return true;
    too_large_ = true;
    return false;
  }

  const ClusterFilter* filter_;
  const DecodeLimits limits_;
  json::Scanner scanner_;
  Level level_ = kTop;
  const void* pending_ = nullptr;  // the field of the key just read

  bool have_doc_ = false;
  ClustersSet doc_;
  Cluster* cluster_ = nullptr;     // the cluster being bound
  MediaServer* server_ = nullptr;  // the media server being bound
  std::vector<std::string>* paths_target_ = nullptr;

  // Unfiltered, the "mediaServers" list of the cluster being bound and the
  // "mediaBridgesRestPaths" list of the server being bound fill here and
  // move to their record at their exact size when they close: no growth
  // slack stays in the records.
  std::vector<MediaServer> servers_;
  std::vector<std::string> paths_;

  // Filtered, every cluster is bound into scratch_. Its first used_ media
  // servers are the cluster's; the records past them, and those in spare_,
  // wait for the next cluster with their texts' buffers, so that binding a
  // cluster allocates nothing once a few have been seen.
  Cluster scratch_;
  size_t used_ = 0;
  std::vector<MediaServer> spare_;

  std::string mismatch_;  // the first type mismatch, if any

  size_t held_ = 0;          // what the records hold, as DecodeLimits counts
  size_t cluster_held_ = 0;  // held_ when the cluster being bound began
  bool too_large_ = false;   // held_ went past the limit: the decode is over
};

void DirectoryDecoder::Impl::Pump() {
  for (;;) {
    const Event e = scanner_.Next();
    if (e == Event::kNeedMore || e == Event::kDone || e == Event::kError) {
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
      if (e == Event::kKey) return OnKey(kSetFields);
      if (e == Event::kEndObject) {
        level_ = kTop;
        return;
      }
      return OnMember(static_cast<const Field<ClustersSet>*>(pending_), &doc_,
                      e);
    case kCluster:
      if (e == Event::kKey) return OnKey(kClusterFields);
      if (e == Event::kEndObject) return EndCluster();
      return OnMember(static_cast<const Field<Cluster>*>(pending_), cluster_,
                      e);
    case kServer:
      if (e == Event::kKey) return OnKey(kServerFields);
      if (e == Event::kEndObject) {
        level_ = kServers;
        return;
      }
      return OnMember(static_cast<const Field<MediaServer>*>(pending_), server_,
                      e);
    case kClusters:
    case kServers:
    case kPaths:
      if (e == Event::kEndArray) return CloseList();
      return OnElement(e);
  }
}

void DirectoryDecoder::Impl::OnTop(Event e) {
  if (e == Event::kBeginObject) {
    have_doc_ = true;
    level_ = kSet;
  } else if (e != Event::kNull) {  // null: no document
    Mismatch(e, "", "ClustersSet");
  }
}

template <typename R, size_t N>
void DirectoryDecoder::Impl::OnKey(const Field<R> (&fields)[N]) {
  const Field<R>* f = MatchKey(fields, scanner_.text());
  pending_ = f;
  // Values without a field, and texts the filtered path does not store, are
  // only checked.
  if (f == nullptr ||
      (f->shape == Shape::kText && filtered() && !f->kept_filtered)) {
    scanner_.SkipValue();
  }
}

template <typename R>
void DirectoryDecoder::Impl::OnMember(const Field<R>* f, R* record, Event e) {
  if (f == nullptr) return;  // an unknown member, skipped
  if (e == Event::kSkipped) {
    const Event kind = scanner_.skipped_kind();
    if (kind != Event::kString && kind != Event::kNull) {
      NoteMismatch(kind, f->path, f->type);
    }
    return;
  }
  switch (f->shape) {
    case Shape::kText:
      if (e == Event::kString) {
        if (Hold(scanner_.text().size())) {
          (record->*(f->text)).assign(scanner_.text());
        }
      } else if (e != Event::kNull) {  // null leaves the text as it was
        Mismatch(e, f->path, f->type);
      }
      return;
    case Shape::kTextList:
      paths_target_ = filtered() ? nullptr : &(record->*(f->texts));
      [[fallthrough]];
    case Shape::kRecordList:
      if (e == Event::kBeginArray) {
        OpenList();
      } else if (e == Event::kNull) {
        NullList();
      } else {
        Mismatch(e, f->path, f->type);
      }
      return;
  }
}

void DirectoryDecoder::Impl::OpenList() {
  switch (level_) {
    case kSet:
      doc_.clusters.clear();  // a repeated key replaces the earlier list
      level_ = kClusters;
      return;
    case kCluster:
      if (filtered()) {
        used_ = 0;
      } else {
        servers_.clear();
      }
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
        used_ = 0;
      } else {
        cluster_->media_servers.clear();
      }
      return;
    default:  // kServer
      if (paths_target_ != nullptr) paths_target_->clear();
      return;
  }
}

void DirectoryDecoder::Impl::CloseList() {
  switch (level_) {
    case kClusters:
      level_ = kSet;
      return;
    case kServers:
      if (!filtered()) MoveExact(&servers_, &cluster_->media_servers);
      level_ = kCluster;
      return;
    default:  // kPaths
      if (paths_target_ != nullptr) MoveExact(&paths_, paths_target_);
      level_ = kServer;
      return;
  }
}

void DirectoryDecoder::Impl::OnElement(Event e) {
  switch (level_) {
    case kClusters:
      if (e == Event::kBeginObject) {
        NewCluster();
        level_ = kCluster;
        pending_ = nullptr;
      } else if (e == Event::kNull) {  // an all-empty cluster
        NewCluster();
        if (!too_large_) EndCluster();
      } else {
        Mismatch(e, "clusters", "Cluster");
      }
      return;
    case kServers:
      if (e == Event::kBeginObject) {
        server_ = NewServer();
        level_ = kServer;
        pending_ = nullptr;
      } else if (e == Event::kNull) {  // an all-empty media server
        NewServer();
      } else {
        Mismatch(e, "clusters.mediaServers", "MediaServer");
      }
      return;
    default:  // kPaths
      if (e == Event::kString || e == Event::kNull) {
        if (paths_target_ != nullptr) {
          if (!Hold(kTextCost + scanner_.text().size())) return;
          std::string& path = paths_.emplace_back();
          if (e == Event::kString) path.assign(scanner_.text());
        }
      } else {
        Mismatch(e, "clusters.mediaServers.mediaBridgesRestPaths", "string");
      }
      return;
  }
}

void DirectoryDecoder::Impl::NewCluster() {
  cluster_held_ = held_;
  if (!Hold(kClusterCost)) return;
  if (!filtered()) {
    cluster_ = &doc_.clusters.emplace_back();
    return;
  }
  Recycle(&scratch_.id);
  used_ = 0;
  cluster_ = &scratch_;
}

void DirectoryDecoder::Impl::EndCluster() {
  level_ = kClusters;
  if (!filtered()) return;
  std::vector<MediaServer>& servers = scratch_.media_servers;
  while (servers.size() > used_) {
    spare_.push_back(std::move(servers.back()));
    servers.pop_back();
  }
  if (filter_->Keep(scratch_)) {
    doc_.clusters.push_back(scratch_);
  } else {
    held_ = cluster_held_;  // nothing of it stays
  }
}

MediaServer* DirectoryDecoder::Impl::NewServer() {
  if (!Hold(kServerCost)) return nullptr;
  if (!filtered()) return &servers_.emplace_back();
  std::vector<MediaServer>& servers = scratch_.media_servers;
  if (used_ == servers.size()) {
    if (spare_.empty()) {
      servers.emplace_back();
    } else {
      servers.push_back(std::move(spare_.back()));
      spare_.pop_back();
    }
  }
  MediaServer& m = servers[used_++];
  Recycle(&m.friendly_name);
  Recycle(&m.server_address);
  return &m;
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
  }
  return s.done() || !s.error().empty() || impl_->too_large_;
}

Result<std::optional<ClustersSet>> DirectoryDecoder::Finish(
    const Status& read_error) {
  json::Scanner& s = impl_->scanner_;
  if (impl_->too_large_) {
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

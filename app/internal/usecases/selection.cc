#include "app/internal/usecases/selection.h"

#include <optional>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "app/internal/entities/server_entry.h"

namespace vindle {
namespace {

// Frees what `value` holds now. (Assigning an empty value would not do for a
// std::string: a string keeps its buffer when a short one is assigned.)
template <typename T>
void Release(T& value) {
  T dropped = std::move(value);
}

// The chosen clusters' entries and IDs, within a budget of entry text.
class Chosen {
 public:
  // Where the entries and the ID of a chosen cluster are in the list.
  struct Span {
    size_t first_entry = 0;
    size_t end_entry = 0;
    size_t id = 0;
  };

  explicit Chosen(size_t max_entry_bytes) : budget_(max_entry_bytes) {}

  // Adds one entry per media server of `cluster` and its ID, and releases
  // the cluster: each media server is freed once its entry is built, and the
  // ID moves into the list. Nullopt when the entries would pass the budget.
  std::optional<Span> Add(Cluster& cluster) {
    Span span{list_.xmpp_servers.size(), 0, list_.cluster_ids.size()};
    for (MediaServer& server : cluster.media_servers) {
      const size_t size = ServerEntrySize(server.friendly_name, cluster.id);
      if (size > budget_) return std::nullopt;
      budget_ -= size;
      list_.xmpp_servers.push_back(
          MakeServerEntry(server.friendly_name, cluster.id));
      Release(server);
    }
    span.end_entry = list_.xmpp_servers.size();
    list_.cluster_ids.push_back(std::move(cluster.id));
    Release(cluster);  // its media servers' vector, name and type
    return span;
  }

  // Adds the entries and the ID of a cluster added before, once more, as
  // copies; false when they would pass the budget.
  bool AddAgain(const Span& span) {
    for (size_t i = span.first_entry; i < span.end_entry; ++i) {
      const size_t size = list_.xmpp_servers[i].size();
      if (size > budget_) return false;
      budget_ -= size;
      std::string entry = list_.xmpp_servers[i];
      list_.xmpp_servers.push_back(std::move(entry));
    }
    std::string id = list_.cluster_ids[span.id];
    list_.cluster_ids.push_back(std::move(id));
    return true;
  }

  XmppServersList Take() { return std::move(list_); }

 private:
  size_t budget_;  // entry bytes still allowed
  XmppServersList list_;
};

// Asks the processor to load `p` into the cache. The empty asm keeps the
// compiler from deleting a loop that only prefetches (a loop without side
// effects may be removed in C++).
inline void Prefetch(const void* p) {
  __builtin_prefetch(p);
  asm volatile("" : : "r"(p));
}

// The records and their texts live apart in memory: while cluster `c` is
// tested, ask for the records two clusters ahead and for the addresses of the
// next one. Changes no result; about halves the time of a pattern search
// over a large directory.
void PrefetchAhead(const std::vector<Cluster>& all, size_t c) {
  if (c + 2 < all.size()) {
    for (const MediaServer& later : all[c + 2].media_servers) {
      Prefetch(&later.server_address);
    }
  }
  if (c + 1 < all.size()) {
    for (const MediaServer& next : all[c + 1].media_servers) {
      Prefetch(next.server_address.data());
    }
  }
}

Error TooLarge(size_t max_entry_bytes) {
  return Error("server list too large: the server entries exceed " +
               std::to_string(max_entry_bytes) + " bytes");
}

}  // namespace

namespace internal {

Result<XmppServersList> WithClusterId(const Config& cfg, ClustersSet clusters,
                                      size_t max_entry_bytes) {
  // Each configured ID, the first cluster in document order that has it,
  // and, once chosen, where its entries went.
  struct Slot {
    Cluster* cluster = nullptr;
    std::optional<Chosen::Span> chosen;
  };
  const std::vector<std::string>& ids = *cfg.orvel_cluster_ids;
  std::unordered_map<std::string_view, Slot> first;
  first.reserve(ids.size());
  for (const std::string& id : ids) first.emplace(id, Slot());
  // The clusters never chosen are freed with the directory, at the end:
  // with a filter by the same IDs the decoder has kept none of them, and
  // freeing each here would walk a large directory twice.
  for (Cluster& cluster : clusters.clusters) {
    auto it = first.find(cluster.id);
    if (it != first.end() && it->second.cluster == nullptr) {
      it->second.cluster = &cluster;
    }
  }

  Chosen chosen(max_entry_bytes);
  for (const std::string& id : ids) {
    Slot& slot = first.at(id);
    if (slot.cluster == nullptr) continue;
    if (slot.chosen) {
      if (!chosen.AddAgain(*slot.chosen)) return TooLarge(max_entry_bytes);
      continue;
    }
    slot.chosen = chosen.Add(*slot.cluster);
    if (!slot.chosen) return TooLarge(max_entry_bytes);
  }
  return chosen.Take();
}

Result<XmppServersList> WithoutClusterId(const Config& cfg,
                                         ClustersSet clusters,
                                         PatternEngine& engine,
                                         size_t max_entry_bytes) {
  Chosen chosen(max_entry_bytes);
  std::unique_ptr<Pattern> pattern;  // compiled at the first tested address
  std::vector<Cluster>& all = clusters.clusters;
  for (size_t c = 0; c < all.size(); ++c) {
    Cluster& cluster = all[c];
    PrefetchAhead(all, c);
    bool matched = false;
    for (const MediaServer& server : cluster.media_servers) {
      if (pattern == nullptr) {
        Result<std::unique_ptr<Pattern>> compiled =
            engine.Compile(cfg.bridge_domain_name);
        if (!compiled.ok()) {
          return Error::Wrap("couldn't find itself in the cluster err: ",
                             compiled.error());
        }
        pattern = std::move(compiled.value());
      }
      if (pattern->Search(server.server_address)) {
        matched = true;
        break;
      }
    }
    if (matched) {
      if (!chosen.Add(cluster)) return TooLarge(max_entry_bytes);
    } else {
      Release(cluster);  // tested, not chosen
    }
  }
  return chosen.Take();
}

}  // namespace internal

namespace {

class IdFilter : public ClusterFilter {
 public:
  explicit IdFilter(const std::vector<std::string>& ids)
      : ids_(ids.begin(), ids.end()) {}
  bool Keep(const ClusterView& cluster) const override {
    return ids_.count(cluster.id) != 0;
  }

 private:
  std::unordered_set<std::string_view> ids_;  // views of the Config's IDs
};

class PatternFilter : public ClusterFilter {
 public:
  explicit PatternFilter(std::unique_ptr<Pattern> pattern)
      : pattern_(std::move(pattern)) {}
  bool Keep(const ClusterView& cluster) const override {
    for (const MediaServerView& server : cluster.media_servers) {
      if (pattern_->Search(server.server_address)) return true;
    }
    return false;
  }

 private:
  std::unique_ptr<Pattern> pattern_;
};

}  // namespace

std::unique_ptr<ClusterFilter> NewSelectionFilter(const Config& cfg,
                                                  PatternEngine& engine) {
  if (cfg.orvel_cluster_ids.has_value()) {
    return std::make_unique<IdFilter>(*cfg.orvel_cluster_ids);
  }
  Result<std::unique_ptr<Pattern>> compiled =
      engine.Compile(cfg.bridge_domain_name);
  if (!compiled.ok()) return nullptr;
  return std::make_unique<PatternFilter>(std::move(compiled.value()));
}

Result<XmppServersList> CreateXmppServersList(const Config& cfg,
                                              ClustersSet clusters,
                                              PatternEngine& engine) {
  if (cfg.orvel_cluster_ids.has_value()) {
    return internal::WithClusterId(cfg, std::move(clusters));
  }
  return internal::WithoutClusterId(cfg, std::move(clusters), engine);
}

}  // namespace vindle

#include "app/internal/usecases/selection.h"

#include <optional>
#include <string_view>
#include <unordered_map>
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

// What "chosen" means, stated once for selection and for the decoder's
// filter, which ask it of a Cluster and of a ClusterView alike.

// Chosen by these IDs: a cluster whose ID is, byte for byte, one of the
// configured IDs (nothing trimmed, letter case kept).
class ConfiguredIds {
 public:
  // Views of `ids`, which must outlive this.
  explicit ConfiguredIds(const std::vector<std::string>& ids) {
    index_.reserve(ids.size());
    for (const std::string& id : ids) index_.emplace(id, index_.size());
  }

  // The place of `id` among the distinct configured IDs (0 to size() - 1),
  // or nullopt when it is none of them.
  std::optional<size_t> Find(std::string_view id) const {
    auto it = index_.find(id);
    if (it == index_.end()) return std::nullopt;
    return it->second;
  }
  bool Contains(std::string_view id) const { return index_.contains(id); }
  size_t size() const { return index_.size(); }

 private:
  std::unordered_map<std::string_view, size_t> index_;
};

// Chosen by this pattern: a cluster that has a media server whose server
// address holds a match. The servers are tested in document order up to the
// first match; friendly names play no part.
template <typename ClusterOrView>
bool ChosenByPattern(const Pattern& pattern, const ClusterOrView& cluster) {
  for (const auto& server : cluster.media_servers) {
    if (pattern.Search(server.server_address)) return true;
  }
  return false;
}

}  // namespace

namespace internal {

Result<XmppServersList> WithClusterId(const Config& cfg, ClustersSet clusters,
                                      size_t max_entry_bytes) {
  // For each distinct configured ID, the first cluster in document order
  // that has it, and, once chosen, where its entries went.
  struct Slot {
    Cluster* cluster = nullptr;
    std::optional<Chosen::Span> chosen;
  };
  const std::vector<std::string>& ids = *cfg.orvel_cluster_ids;
  const ConfiguredIds configured(ids);
  std::vector<Slot> slots(configured.size());
  // The clusters never chosen are freed with the directory, at the end:
  // with a filter by the same IDs the decoder has kept none of them, and
  // freeing each here would walk a large directory twice.
  for (Cluster& cluster : clusters.clusters) {
    const std::optional<size_t> at = configured.Find(cluster.id);
    if (at && slots[*at].cluster == nullptr) slots[*at].cluster = &cluster;
  }

  Chosen chosen(max_entry_bytes);
  for (const std::string& id : ids) {
    Slot& slot = slots[*configured.Find(id)];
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
                                         DomainPattern& pattern,
                                         size_t max_entry_bytes) {
  Chosen chosen(max_entry_bytes);
  const Pattern* compiled = nullptr;  // asked for at the first tested address
  std::vector<Cluster>& all = clusters.clusters;
  for (size_t c = 0; c < all.size(); ++c) {
    Cluster& cluster = all[c];
    PrefetchAhead(all, c);
    if (compiled == nullptr && !cluster.media_servers.empty()) {
      const Result<std::unique_ptr<Pattern>>& got =
          pattern.Compiled(cfg.bridge_domain_name);
      if (!got.ok()) {
        return Error::Wrap("couldn't find itself in the cluster err: ",
                           got.error());
      }
      compiled = got.value().get();
    }
    if (compiled != nullptr && ChosenByPattern(*compiled, cluster)) {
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
  explicit IdFilter(const std::vector<std::string>& ids) : ids_(ids) {}
  bool Keep(const ClusterView& cluster) const override {
    return ids_.Contains(cluster.id);
  }

 private:
  ConfiguredIds ids_;  // views of the Config's IDs
};

class PatternFilter : public ClusterFilter {
 public:
  explicit PatternFilter(const Pattern& pattern) : pattern_(pattern) {}
  bool Keep(const ClusterView& cluster) const override {
    return ChosenByPattern(pattern_, cluster);
  }

 private:
  const Pattern& pattern_;  // the DomainPattern's
};

}  // namespace

std::unique_ptr<ClusterFilter> NewSelectionFilter(const Config& cfg,
                                                  DomainPattern& pattern) {
  if (cfg.orvel_cluster_ids.has_value()) {
    return std::make_unique<IdFilter>(*cfg.orvel_cluster_ids);
  }
  const Result<std::unique_ptr<Pattern>>& compiled =
      pattern.Compiled(cfg.bridge_domain_name);
  if (!compiled.ok()) return nullptr;
  return std::make_unique<PatternFilter>(*compiled.value());
}

Result<XmppServersList> CreateXmppServersList(const Config& cfg,
                                              ClustersSet clusters,
                                              DomainPattern& pattern) {
  if (cfg.orvel_cluster_ids.has_value()) {
    return internal::WithClusterId(cfg, std::move(clusters));
  }
  return internal::WithoutClusterId(cfg, std::move(clusters), pattern);
}

}  // namespace vindle

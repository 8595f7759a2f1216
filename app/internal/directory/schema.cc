#include "app/internal/directory/schema.h"

#include <array>
#include <cstddef>

namespace vindle::schema {
namespace {

const Field<MediaServer> kServerFields[] = {
    {.key = "mediaBridgesRestPaths",
     .path = "clusters.mediaServers.mediaBridgesRestPaths",
     .type = "[]string",
     .shape = Shape::kTextList,
     .texts = &MediaServer::media_bridges_rest_paths},
    {.key = "friendlyName",
     .path = "clusters.mediaServers.friendlyName",
     .type = "string",
     .shape = Shape::kText,
     .slot = Slot::kFriendlyName,
     .text = &MediaServer::friendly_name},
    {.key = "serverAddress",
     .path = "clusters.mediaServers.serverAddress",
     .type = "string",
     .shape = Shape::kText,
     .slot = Slot::kServerAddress,
     .text = &MediaServer::server_address},
    {.key = "state",
     .path = "clusters.mediaServers.state",
     .type = "string",
     .shape = Shape::kText,
     .text = &MediaServer::state},
};

const Field<Cluster> kClusterFields[] = {
    {.key = "mediaServers",
     .path = "clusters.mediaServers",
     .type = "[]MediaServer",
     .shape = Shape::kRecordList},
    {.key = "id",
     .path = "clusters.id",
     .type = "string",
     .shape = Shape::kText,
     .slot = Slot::kId,
     .text = &Cluster::id},
    {.key = "name",
     .path = "clusters.name",
     .type = "string",
     .shape = Shape::kText,
     .text = &Cluster::name},
    {.key = "type",
     .path = "clusters.type",
     .type = "string",
     .shape = Shape::kText,
     .text = &Cluster::type},
};

const Field<ClustersSet> kSetFields[] = {
    {.key = "clusters",
     .path = "clusters",
     .type = "[]Cluster",
     .shape = Shape::kRecordList},
};

// What the scanner does with the value of a field's key, by the value's
// kind: a text takes a string (null leaves it as it was), a list an array or
// null; any other kind is a mismatch, reported as one kSkipped. On the
// filtered path the values nothing stores are skipped, their kinds (and a
// text list's element kinds) still checked, and the elements of a record
// list are the scanner's records with `records` keys.
template <typename R>
json::Member MemberOf(const Field<R>& f, bool filtered,
                      const json::KeyTable* records) {
  json::Member m{.key = f.key};
  const bool stored = !filtered || f.slot != Slot::kNone;
  switch (f.shape) {
    case Shape::kText:
      m.report = stored ? json::kStringKind : 0;
      m.quiet = json::kNullKind | (stored ? 0 : json::kStringKind);
      if (filtered) m.slot = RecordSlot(f.slot);
      break;
    case Shape::kTextList:
      if (stored) {
        m.report = json::kArrayKind | json::kNullKind;
      } else {
        m.quiet = json::kArrayKind | json::kNullKind;
        m.elements = json::kStringKind | json::kNullKind;
      }
      break;
    case Shape::kRecordList:
      m.report = json::kArrayKind | json::kNullKind;
      if (filtered) m.records = records;
      break;
  }
  return m;
}

// The scanner's tables of one record type, unfiltered and filtered.
template <typename R, size_t N>
struct Tables {
  Tables(const Field<R> (&fields)[N], const json::KeyTable* records)
      : all(Rows(fields, false, records)),
        filtered(Rows(fields, true, records)),
        all_keys(all),
        filtered_keys(filtered) {}
  static std::array<json::Member, N> Rows(const Field<R> (&fields)[N],
                                          bool is_filtered,
                                          const json::KeyTable* records) {
    std::array<json::Member, N> rows;
    for (size_t i = 0; i < N; ++i) {
      rows[i] = MemberOf(fields[i], is_filtered, records);
    }
    return rows;
  }
  const json::KeyTable& Get(bool is_filtered) const {
    return is_filtered ? filtered_keys : all_keys;
  }
  const std::array<json::Member, N> all;
  const std::array<json::Member, N> filtered;
  const json::KeyTable all_keys;
  const json::KeyTable filtered_keys;
};

// Made at the first use, in the order they refer to each other: a media
// server is a record of the filtered cluster table.
const Tables<MediaServer, std::size(kServerFields)>& ServerTables() {
  static const Tables<MediaServer, std::size(kServerFields)> t(kServerFields,
                                                               nullptr);
  return t;
}
const Tables<Cluster, std::size(kClusterFields)>& ClusterTables() {
  static const Tables<Cluster, std::size(kClusterFields)> t(
      kClusterFields, &ServerTables().filtered_keys);
  return t;
}
const Tables<ClustersSet, std::size(kSetFields)>& SetTables() {
  static const Tables<ClustersSet, std::size(kSetFields)> t(kSetFields,
                                                            nullptr);
  return t;
}

}  // namespace

std::span<const Field<ClustersSet>> SetFields() { return kSetFields; }
std::span<const Field<Cluster>> ClusterFields() { return kClusterFields; }
std::span<const Field<MediaServer>> ServerFields() { return kServerFields; }

const KeyTables& AllKeys() {
  static const KeyTables t{SetTables().Get(false), ClusterTables().Get(false),
                           ServerTables().Get(false)};
  return t;
}
const KeyTables& SelectionKeys() {
  static const KeyTables t{SetTables().Get(true), ClusterTables().Get(true),
                           ServerTables().Get(true)};
  return t;
}

}  // namespace vindle::schema

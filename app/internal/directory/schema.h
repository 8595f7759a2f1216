// The directory document's schema: for each record, its fields in the
// order the directory writes them, each with its key, how a type mismatch
// names it, how it holds its value and where that goes; and the same rows
// as the JSON scanner's tables of known keys (json/key_table.h), for a
// reader that keeps every value and for one that keeps what selection
// reads.

#ifndef VINDLE_DIRECTORY_SCHEMA_H_
#define VINDLE_DIRECTORY_SCHEMA_H_

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/entities/clusters.h"
#include "app/internal/json/key_table.h"

namespace vindle::schema {

// How a field holds its value.
enum class Shape : uint8_t {
  kText,        // a JSON string
  kTextList,    // an array of strings
  kRecordList,  // an array of objects: "clusters", "mediaServers"
};

// Where the filtered decode keeps a text it stores: the cluster's id, or a
// slot of the media server's record in the scanner.
enum class Slot : uint8_t { kNone, kId, kFriendlyName, kServerAddress };

// The slot of a media server's record (json::Member::slot) that holds a
// text, from 1; 0 for none.
constexpr uint8_t RecordSlot(Slot slot) {
  return slot == Slot::kFriendlyName ? 1 : slot == Slot::kServerAddress ? 2 : 0;
}

// One field of a record type R.
template <typename R>
struct Field {
  std::string_view key;
  const char* path;  // path of keys, for type-mismatch texts
  const char* type;  // "string", "[]string", "[]MediaServer", ...
  Shape shape;
  Slot slot = Slot::kNone;  // stored by the filtered decode too, there
  std::string R::*text = nullptr;
  std::vector<std::string> R::*texts = nullptr;
};

// The fields of each record, in the order the directory writes them: the
// scanner expects keys in that order. Adding a field to a record is one row
// in schema.cc.
std::span<const Field<ClustersSet>> SetFields();
std::span<const Field<Cluster>> ClusterFields();
std::span<const Field<MediaServer>> ServerFields();

// The same fields as the scanner's tables, one for each record.
struct KeyTables {
  const json::KeyTable& set;
  const json::KeyTable& cluster;
  const json::KeyTable& server;
};

// Every value handed out.
const KeyTables& AllKeys();
// Only what selection reads handed out ("id", "friendlyName",
// "serverAddress"): the other values are skipped, their kinds (and a text
// list's element kinds) still checked, and the media servers are the
// scanner's records, their texts in slots (Slot).
const KeyTables& SelectionKeys();

}  // namespace vindle::schema

#endif  // VINDLE_DIRECTORY_SCHEMA_H_

// A server entry: "<host>:<clusterId>", the media server's friendly name (the
// host that is resolved), a colon and the ID of its cluster, byte for byte.
// Cluster selection builds the entries, de-duplication splits them again,
// and the run prints the kept ones in the XMPP_SERVERS line.
//
// A text that holds a carriage return or a line feed cannot stand in a line
// of the result: such an entry is no valid entry, and such a cluster ID is
// not printed.

#ifndef VINDLE_ENTITIES_SERVER_ENTRY_H_
#define VINDLE_ENTITIES_SERVER_ENTRY_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vindle {

// The entry of `host` in the cluster `cluster_id`.
std::string MakeServerEntry(std::string_view host, std::string_view cluster_id);

// The length of that entry, without making it.
inline size_t ServerEntrySize(std::string_view host,
                              std::string_view cluster_id) {
  return host.size() + 1 + cluster_id.size();
}

// The two parts of a valid entry, views into it.
struct ServerEntryParts {
  std::string_view host;
  std::string_view cluster_id;
};

// The parts of `entry` when it splits into exactly two at ":" and breaks no
// line; nullopt otherwise (a host or an ID that holds a ":" makes an entry
// that cannot be split back).
std::optional<ServerEntryParts> SplitServerEntry(std::string_view entry);

// Whether `text` holds a carriage return or a line feed.
bool BreaksLine(std::string_view text);

}  // namespace vindle

#endif  // VINDLE_ENTITIES_SERVER_ENTRY_H_

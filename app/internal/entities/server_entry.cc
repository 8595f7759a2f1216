#include "app/internal/entities/server_entry.h"

namespace vindle {

std::string MakeServerEntry(std::string_view host,
                            std::string_view cluster_id) {
  std::string entry;
  entry.reserve(ServerEntrySize(host, cluster_id));
  entry.append(host);
  entry.push_back(':');
  entry.append(cluster_id);
  return entry;
}

std::optional<ServerEntryParts> SplitServerEntry(std::string_view entry) {
  const size_t colon = entry.find(':');
  if (colon == std::string_view::npos ||
      entry.find(':', colon + 1) != std::string_view::npos ||
      BreaksLine(entry)) {
    return std::nullopt;
  }
  return ServerEntryParts{entry.substr(0, colon), entry.substr(colon + 1)};
}

bool BreaksLine(std::string_view text) {
  // Two scans for one byte each (memchr), not one for either byte: a text
  // may be hundreds of megabytes, and find_first_of tests byte by byte.
  return text.find('\n') != std::string_view::npos ||
         text.find('\r') != std::string_view::npos;
}

}  // namespace vindle

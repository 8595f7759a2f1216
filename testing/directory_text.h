// Test helper: a decode result as readable text, so that comparisons show
// what differs. Bytes outside printable ASCII appear as \xHH.

#ifndef VINDLE_TESTING_DIRECTORY_TEXT_H_
#define VINDLE_TESTING_DIRECTORY_TEXT_H_

#include <optional>
#include <string>
#include <vector>

#include "app/internal/base/error.h"
#include "app/internal/entities/clusters.h"
#include "testing/escaped.h"

namespace vindle::test {

inline std::string Render(const Result<std::optional<ClustersSet>>& r) {
  if (!r.ok()) return "error " + Escaped(r.error().text());
  if (!r.value()) return "no document";
  std::string out = "clusters:";
  for (const Cluster& c : r.value()->clusters) {
    out += "\n  id=" + Escaped(c.id) + " name=" + Escaped(c.name) +
           " type=" + Escaped(c.type) + " mediaServers:";
    for (const MediaServer& m : c.media_servers) {
      out += "\n    friendlyName=" + Escaped(m.friendly_name) +
             " serverAddress=" + Escaped(m.server_address) +
             " state=" + Escaped(m.state) + " mediaBridgesRestPaths=[";
      for (const std::string& p : m.media_bridges_rest_paths) {
        out += Escaped(p) + ",";
      }
      out += "]";
    }
  }
  return out;
}

}  // namespace vindle::test

#endif  // VINDLE_TESTING_DIRECTORY_TEXT_H_

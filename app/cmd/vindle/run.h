// The discovery run: bind the configuration, fetch the directory, choose the
// clusters, drop the entries that add no new address, print the result.
//
// The first stage that fails ends the run with one error line; a selection
// that leaves either list empty ends it with the warn line; otherwise the two
// result lines go to standard output, each written at once (in pieces of at
// most 64 KiB), followed by two info lines. The caller exits 0 whatever
// happened.
//
// A std::bad_alloc thrown inside a stage is that stage's failure, with the
// error text "out of memory" and the stage's usual error line; elsewhere in
// the run it ends the run with the error line "could not finish the run.
// exit" and the same error text. Either line is written also when no memory
// is left (Logger::WriteReservedLine).
//
// A chosen cluster ID that holds a carriage return or a line feed would forge
// result lines: it is left out of BRIDGE_AUTH_PASSWORD with the warn line
// "invalid cluster id: <id>" (escaped as every log text), written before the
// de-duplication runs. With no ID left the run ends with its warn line.

#ifndef VINDLE_CMD_VINDLE_RUN_H_
#define VINDLE_CMD_VINDLE_RUN_H_

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "app/internal/base/error.h"
#include "app/internal/entities/clusters.h"
#include "app/internal/entities/config.h"
#include "app/internal/logline/logline.h"
#include "app/internal/usecases/selection.h"

namespace vindle {

// The stages the run calls, in this order. main wires the real ones; tests
// pass fakes. The directory and the server entries are moved into the stage
// that uses them last, so that it can release them as it goes: the run keeps
// no copy of either while a stage works on it.
struct Stages {
  std::function<Status(Config* cfg)> parse_env;
  std::function<Result<std::optional<ClustersSet>>(const Config& cfg)>
      get_clusters;
  std::function<Result<XmppServersList>(const Config& cfg,
                                        ClustersSet clusters)>
      create_xmpp_servers_list;
  std::function<Result<std::vector<std::string>>(
      std::vector<std::string> xmpp_servers)>
      delete_duplicates_xmpp_servers;
};

// Runs once. Result lines go to `stdout_fd` (a failed write is ignored), log
// lines to `logger`.
void Run(const Stages& stages, int stdout_fd, Logger& logger);

}  // namespace vindle

#endif  // VINDLE_CMD_VINDLE_RUN_H_

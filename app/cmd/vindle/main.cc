// vindle: prints the XMPP servers and cluster IDs of the clusters this bridge
// belongs to. Settings come from the environment only; arguments are ignored.
// The exit status is 0 on every way out. Of the environment, only the tool's
// own variables are left to the libraries (environment.h).

#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/cmd/vindle/environment.h"
#include "app/cmd/vindle/run.h"
#include "app/internal/base/clock.h"
#include "app/internal/platform/dns/cares_resolver.h"
#include "app/internal/platform/http/http_client_factory.h"
#include "app/internal/platform/regex/re2_pattern_engine.h"
#include "app/internal/usecases/deduplication.h"
#include "app/internal/usecases/domain_pattern.h"
#include "app/internal/usecases/requests.h"
#include "app/internal/usecases/selection.h"

namespace {

// The executable's preinit array is run before the initialisers of the
// shared libraries, with the environment block the C library then takes as
// its own: no library sees a variable that is not the tool's, not even the
// ones that read the environment as they are loaded.
__attribute__((no_sanitize("address", "undefined", "thread"))) void
KeepOwnEnvironment(int, char**, char** env) {
  vindle::KeepOwnVariables(env);
}
using PreinitFunction = void (*)(int, char**, char**);
__attribute__((section(".preinit_array"), used))
PreinitFunction keep_own_environment = KeepOwnEnvironment;

// A standard descriptor closed at start would go to the next file or socket
// opened (the resolver's UDP socket, say), and log lines written to it would
// reach the DNS server. Hold each closed one with /dev/null opened read-only:
// writes to it still fail with EBADF, as on the closed descriptor.
void HoldClosedStandardDescriptors() {
  for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
    if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
    int held = open("/dev/null", O_RDONLY);  // the lowest free number: fd
    if (held >= 0 && held != fd) close(held);
  }
}

}  // namespace

int main() {
  HoldClosedStandardDescriptors();
  vindle::Re2PatternEngine pattern_engine;
  // The domain pattern is compiled once, for the filter the directory is
  // read through and for the selection after it.
  vindle::DomainPattern domain_pattern(pattern_engine);
  vindle::Stages stages;
  stages.parse_env = [](vindle::Config* cfg) { return cfg->ParseEnv(); };
  stages.get_clusters = [&domain_pattern](const vindle::Config& cfg) {
    // Only the clusters the selection could choose are kept while the
    // directory is read.
    const std::unique_ptr<vindle::ClusterFilter> filter =
        vindle::NewSelectionFilter(cfg, domain_pattern);
    return vindle::GetClusters(cfg, vindle::CurlHttpClients(),
                               vindle::Clock::System(),
                               vindle::SystemRandomSource(), filter.get());
  };
  stages.create_xmpp_servers_list = [&domain_pattern](
                                        const vindle::Config& cfg,
                                        vindle::ClustersSet clusters) {
    return vindle::CreateXmppServersList(cfg, std::move(clusters),
                                         domain_pattern);
  };
  stages.delete_duplicates_xmpp_servers =
      [](std::vector<std::string> xmpp_servers) {
        // The resolver's channel lives for this stage only.
        vindle::CaresResolver resolver;
        return vindle::DeleteDuplicatesXmppServers(
            std::move(xmpp_servers), resolver, vindle::Clock::System(),
            vindle::Logger::Process());
      };
  vindle::Run(stages, STDOUT_FILENO, vindle::Logger::Process());
  return 0;
}

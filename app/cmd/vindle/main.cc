// vindle: prints the XMPP servers and cluster IDs of the clusters this bridge
// belongs to. Settings come from the environment only; arguments are ignored.
// The exit status is 0 on every way out.

#include <unistd.h>

#include "app/cmd/vindle/run.h"
#include "app/internal/usecases/requests.h"
#include "app/internal/usecases/usecase.h"

int main() {
  vindle::Stages stages;
  stages.parse_env = [](vindle::Config* cfg) { return cfg->ParseEnv(); };
  stages.get_clusters = vindle::GetClusters;
  stages.create_xmpp_servers_list = vindle::CreateXmppServersList;
  stages.delete_duplicates_xmpp_servers =
      [](const std::vector<std::string>& xmpp_servers) {
        return vindle::DeleteDuplicatesXmppServers(xmpp_servers);
      };
  vindle::Run(stages, STDOUT_FILENO, vindle::Logger::Process());
  return 0;
}

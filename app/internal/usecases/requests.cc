#include "app/internal/usecases/requests.h"

namespace vindle {

// Placeholder until the directory request lands.
Result<std::optional<ClustersSet>> GetClusters(const Config& cfg) {
  if (cfg.orvel_api.empty()) return Error("orvel api not configured");
  if (cfg.orvel_api_key.empty()) return Error("orvel api key not configured");
  return Error("the directory request is not built yet");
}

}  // namespace vindle

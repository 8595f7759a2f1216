// The cluster directory request.

#ifndef VINDLE_USECASES_REQUESTS_H_
#define VINDLE_USECASES_REQUESTS_H_

#include <optional>

#include "app/internal/entities/clusters.h"
#include "app/internal/entities/config.h"
#include "app/internal/platform/error.h"

namespace vindle {

// Fetches and decodes the directory from
// https://<orvel_api>/api/ServerCluster/clusters/. The value is nullopt only
// when the body is the JSON literal null.
Result<std::optional<ClustersSet>> GetClusters(const Config& cfg);

}  // namespace vindle

#endif  // VINDLE_USECASES_REQUESTS_H_

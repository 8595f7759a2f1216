// The cluster directory request.

#ifndef VINDLE_USECASES_REQUESTS_H_
#define VINDLE_USECASES_REQUESTS_H_

#include <functional>
#include <optional>

#include "app/internal/entities/clusters.h"
#include "app/internal/entities/config.h"
#include "app/internal/base/error.h"
#include "app/internal/platform/retry.h"

namespace vindle {

// Fetches and decodes the directory from
// https://<orvel_api>/api/ServerCluster/clusters/, sending the key in
// X-Auth-Token. The value is nullopt only when the body is the JSON literal
// null.
//
// Failures, in the order they are checked:
//   "orvel api not configured"           orvel_api is empty
//   "orvel api key not configured"       orvel_api_key is empty
//   "orvel api call fail <cause>"        the URL does not parse, the request
//                                        failed (after retries), or the
//                                        10 s deadline passed
//   "orvel api unauthorized 401"
//   "decode response body failed: <cause>"   a 200 whose body does not decode
//   "orvel api returned <status>"        any other final status
//
// One deadline of 10 s covers every attempt and every wait. At most 6
// attempts; only name-resolution and temporary failures are tried again,
// never a status. Nothing is written to standard output or standard error.
Result<std::optional<ClustersSet>> GetClusters(const Config& cfg);

// GetClusters with parts that tests replace.
struct GetClustersOptions {
  RandomSource random;  // the waits' random source; empty: the system's
  // Called as attempt 1, 2, ... starts.
  std::function<void(int attempt)> on_attempt;
};

Result<std::optional<ClustersSet>> GetClustersWith(
    const Config& cfg, const GetClustersOptions& options);

// The User-Agent of every request: "vindle/<version> (<reference>)".
const char* UserAgent();

}  // namespace vindle

#endif  // VINDLE_USECASES_REQUESTS_H_

// The cluster directory request.

#ifndef VINDLE_USECASES_REQUESTS_H_
#define VINDLE_USECASES_REQUESTS_H_

#include <optional>
#include <string>

#include "app/internal/base/clock.h"
#include "app/internal/base/error.h"
#include "app/internal/entities/clusters.h"
#include "app/internal/entities/config.h"
#include "app/internal/usecases/background_body.h"
#include "app/internal/usecases/retry.h"

namespace vindle {

class ClusterFilter;      // app/internal/directory/decoder.h
class HttpClientFactory;  // app/internal/usecases/http.h

// Fetches and decodes the directory from
// https://<orvel_api>/api/ServerCluster/clusters/ (orvel_api as written, dot
// segments included), sending the key in X-Auth-Token. The value is nullopt
// only when the body is the JSON literal null.
//
// Failures, in the order they are checked:
//   "orvel api not configured"           orvel_api is empty
//   "orvel api key not configured"       orvel_api_key is empty
//   "orvel api call fail <cause>"        the URL does not parse, the request
//                                        failed (after retries), the body
//                                        of a response read whole failed,
//                                        or the 10 s deadline passed
//   "orvel api unauthorized 401"
//   "decode response body failed: <cause>"   a 200 whose body does not
//                                        decode (DirectoryDecoder)
//   "orvel api returned <status>"        any other final status
//
// One client (from `http`) and one deadline of 10 s on `clock` per
// call; the client is closed before the deadline is released. The deadline
// covers every attempt and every wait. At most 6 attempts; only failures
// of kind name resolution or temporary are tried again, never a status;
// the waits come from RetryWait with `random`.
//
// Bodies whose Content-Type holds "json" or "xml" are decoded as they
// arrive, and how they break off is the decoder's failure. Others are read
// whole first: an early end is no failure, any other read failure fails
// the call. Read whole means read to its end, not held: such a body is
// decoded as it arrives too, and its outcome decided once it has ended. A
// body has no size limit of its own, whatever its encoding: the deadline
// bounds how long it is read, and the decoder what it holds. Past
// `background.threshold` bytes (with kBackgroundMinCpus CPUs) a body is decoded
// on a thread of its own beside the transfer (BackgroundBody), with the same
// outcomes; a decode still running when the deadline passes ends as the body
// cut by the deadline would. Nothing is written to standard output or standard
// error.
//
// With a `filter`, the document holds only the clusters it keeps, and of
// them only what selection reads (see DirectoryDecoder): a large directory
// is checked whole but never held whole. The filter must outlive the call.
Result<std::optional<ClustersSet>> GetClusters(
    const Config& cfg, HttpClientFactory& http, Clock& clock,
    const RandomSource& random, const ClusterFilter* filter = nullptr,
    const BackgroundOptions& background = {});

// The User-Agent of every request: "vindle/<version> (<reference>)".
const char* UserAgent();

}  // namespace vindle

#endif  // VINDLE_USECASES_REQUESTS_H_

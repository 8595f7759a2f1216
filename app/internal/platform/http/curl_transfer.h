// One request and its response on the wire, through a libcurl easy handle
// that CurlHttpClient has set up: the callbacks that take in the head and
// the body, content decoding of the final response in steps of 64 KiB with
// the deadline looked at between them, and the one outcome of the exchange.

#ifndef VINDLE_PLATFORM_HTTP_CURL_TRANSFER_H_
#define VINDLE_PLATFORM_HTTP_CURL_TRANSFER_H_

#include <optional>
#include <string>

#include "app/internal/base/deadline.h"
#include "app/internal/base/error.h"
#include "app/internal/platform/http/url.h"
#include "app/internal/usecases/http.h"

namespace vindle {

// What one request came to, when it did not fail.
struct TransferEnd {
  // The Location of a redirect (301, 302, 303, 307, 308) to follow; its
  // body was read and dropped (at most 64 KiB, else the connection closes).
  std::optional<std::string> redirect;
  // Else the final response, handed to the sink.
  Response response;
};

// Sends one GET of `url` with `headers` (a curl_slist*) on `curl` (a CURL*
// with the client's settings) under `deadline`. The body of a final
// response goes to `sink`. A failure before the final response is handed
// over reads `Get "<url>": <cause>` (curl_failure.h), or is the content
// decoder's cause alone ("gzip: invalid header", "no decoder found ...",
// "unexpected EOF" for a body cut inside the gzip header); one met once the
// head is in is never of kind kTemporary. What our code (or `sink`) throws
// inside libcurl's callbacks stops the transfer and is thrown again from
// here once libcurl has returned.
Result<TransferEnd> RunTransfer(void* curl, const Url& url, void* headers,
                                const Deadline& deadline, BodySink* sink,
                                char* error_buffer);

}  // namespace vindle

#endif  // VINDLE_PLATFORM_HTTP_CURL_TRANSFER_H_

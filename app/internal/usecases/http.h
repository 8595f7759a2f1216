// The HTTP client the directory request needs: one GET under a deadline,
// redirects followed, the final response's head and its decoded body pushed
// to the caller as it arrives. CurlHttpClient (platform/http/http_client.h)
// is the one for the tool; tests hand in fakes (testing/fake_http.h).

#ifndef VINDLE_USECASES_HTTP_H_
#define VINDLE_USECASES_HTTP_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/base/deadline.h"
#include "app/internal/base/error.h"
#include "app/internal/base/quote.h"

namespace vindle {

struct HttpHeader {
  std::string name;
  std::string value;
};

// The head of the final response (after redirects).
struct ResponseHead {
  long status = 0;
  std::string content_type;      // first Content-Type, as received
  std::string content_encoding;  // first Content-Encoding, as received
};

// Receives the final response. Its calls count only when Get succeeds.
class BodySink {
 public:
  virtual ~BodySink() = default;

  // The final response's head is in. Return true to receive the body;
  // false ends the exchange without reading it (a 204's body is never
  // read, whatever this returns).
  virtual bool OnHead(const ResponseHead& head) = 0;

  // The next decoded bytes of the body, at most 64 KiB at a time. Return
  // false once no more are needed.
  virtual bool OnBody(std::string_view chunk) = 0;
};

// How the final response's body ended.
struct BodyEnd {
  enum class Way {
    kComplete,  // at its end, or the sink wanted no (more) bytes
    kCutShort,  // the connection ended before the body did
    kFailed,    // reading or decoding failed, or the deadline passed
  };
  Way way = Way::kComplete;
  // The failure, for kCutShort ("unexpected EOF") and kFailed (a decoding
  // failure such as "flate: corrupt input", a read failure of the
  // connection, "context deadline exceeded" of kind kDeadline).
  Status failure;
};

struct Response {
  ResponseHead head;
  BodyEnd body_end;
  // The final URL, as error texts show it (password masked).
  std::string url;
};

class HttpClient {
 public:
  // Closes every connection the client holds.
  virtual ~HttpClient() = default;

  // One GET of `url` (an absolute http or https URL, as text) under
  // `deadline`, following up to 9 redirects (301, 302, 303, 307, 308 with a
  // Location); the tenth fails with `Get "<target>": stopped after 10
  // redirects`. `host_headers` (the key) are
  // sent trimmed of blanks and tabs, on every request of the chain that
  // goes over https to the host of `url` (the host as the URL parser gives
  // it, letter case ignored), whatever its port: never over http, never to
  // another host (a subdomain is another host), and again to the host of
  // `url` when a redirect leads back to it. A value holding a control
  // character other than tab fails before anything is sent, with `Get
  // "<url>": invalid header field value for "<name>"` (the value is never
  // shown). A `url` that does not parse fails before anything is sent, with
  // `parse "<url>": <reason>` (platform/http/url.h lists the reasons).
  //
  // A failure met before the final response is handed over fails Get;
  // after that, the body's end tells how reading went. Failures carry
  // their kind where they are made: kNameResolution, kTemporary (worth
  // another attempt), kDeadline; anything else is final.
  virtual Result<Response> Get(const std::string& url,
                               const std::vector<HttpHeader>& host_headers,
                               const Deadline& deadline, BodySink* sink) = 0;
};

// Makes the clients: each one a fresh connection pool and cookie store.
class HttpClientFactory {
 public:
  virtual ~HttpClientFactory() = default;
  // A new client sending `user_agent` in every request.
  virtual std::unique_ptr<HttpClient> New(const std::string& user_agent) = 0;
};

// `Get "<url>": <cause>`, wrapping `cause`: the form of every failure of an
// exchange. `url` with its password masked.
inline Error GetFailure(std::string_view url, Error cause) {
  return Error::Wrap("Get " + Quote(url) + ": ", std::move(cause));
}

// `failure` as one that is never tried again: its text without its kind,
// except that the deadline stays the deadline.
inline Error NotRetried(const Error& failure) {
  return failure.Is(Error::Kind::kDeadline) ? failure : Error(failure.text());
}

}  // namespace vindle

#endif  // VINDLE_USECASES_HTTP_H_

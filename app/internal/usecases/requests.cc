#include "app/internal/usecases/requests.h"

#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "app/internal/base/ascii.h"
#include "app/internal/base/deadline.h"
#include "app/internal/directory/decoder.h"
#include "app/internal/usecases/background_body.h"
#include "app/internal/usecases/http.h"

namespace vindle {
namespace {

constexpr std::chrono::seconds kTimeout(10);
constexpr int kMaxAttempts = 6;

// The decoder of one directory body, keeping what `filter` keeps.
std::unique_ptr<DirectoryDecoder> NewDecoder(const ClusterFilter* filter) {
  return std::make_unique<DirectoryDecoder>(filter);
}

// json and xml bodies are decoded as they arrive; others are read whole.
bool Streamed(const ResponseHead& head) {
  const std::string type = AsciiLower(head.content_type);
  return type.find("json") != std::string::npos ||
         type.find("xml") != std::string::npos;
}

// Takes in the body of the final response: a 200's into the directory
// decoder, a non-200's read whole (when not streamed) and dropped. A body
// read whole is read to its end even once the decoder is done.
class DirectoryBody : public BodySink {
 public:
  explicit DirectoryBody(const ClusterFilter* filter) : filter_(filter) {}

  bool OnHead(const ResponseHead& head) override {
    streamed_ = Streamed(head);
    if (head.status == 200) decoder_ = NewDecoder(filter_);
    return head.status == 200 || !streamed_;
  }

  bool OnBody(std::string_view chunk) override {
    if (decoder_ && !decoded_) decoded_ = decoder_->Feed(chunk);
    // Nothing after the value is looked at; a body read whole is read to
    // its end all the same.
    return !(decoded_ && streamed_);
  }

  bool streamed() const { return streamed_; }

  // Only after a 200. `read_error`: how a streamed body broke off.
  Result<std::optional<ClustersSet>> Decode(const Status& read_error) {
    return decoder_->Finish(read_error);
  }

 private:
  const ClusterFilter* filter_;
  std::unique_ptr<DirectoryDecoder> decoder_;
  bool streamed_ = false;
  bool decoded_ = false;  // the decoder has the whole value
};

Error CallFailed(Error cause) {
  return Error::Wrap("orvel api call fail ", std::move(cause));
}

// One attempt: the response, or why the attempt failed. A large body is
// decoded beside its transfer; the body's end is the one the decoder saw. A
// body read whole that fails for another reason than an early end fails the
// attempt, for good (the deadline aside).
Result<Response> Attempt(HttpClient& client, const std::string& url,
                         const std::vector<HttpHeader>& headers,
                         const Deadline& deadline, DirectoryBody* body,
                         const BackgroundOptions& background) {
  BackgroundBody beside(body, deadline, background);
  Result<Response> r = client.Get(url, headers, deadline, &beside);
  BodyEnd seen = beside.Finish(r.ok() ? r.value().body_end : BodyEnd());
  if (!r.ok()) return r;
  r.value().body_end = std::move(seen);
  if (body->streamed()) return r;
  const BodyEnd& end = r.value().body_end;
  if (end.way != BodyEnd::Way::kFailed) return r;
  return GetFailure(r.value().url, NotRetried(end.failure.error()));
}

}  // namespace

const char* UserAgent() {
  return "vindle/" VINDLE_VERSION " (" VINDLE_REFERENCE ")";
}

Result<std::optional<ClustersSet>> GetClusters(
    const Config& cfg, HttpClientFactory& http, Clock& clock,
    const RandomSource& random, const ClusterFilter* filter,
    const BackgroundOptions& background) {
  if (cfg.orvel_api.empty()) return Error("orvel api not configured");
  const std::string url_text =
      "https://" + cfg.orvel_api + "/api/ServerCluster/clusters/";
  if (cfg.orvel_api_key.empty()) return Error("orvel api key not configured");

  // Destroyed in reverse order: the client is closed first, then the
  // deadline released.
  const Deadline deadline(clock, kTimeout);
  const std::unique_ptr<HttpClient> client = http.New(UserAgent());

  const std::vector<HttpHeader> key = {{"X-Auth-Token", cfg.orvel_api_key}};

  std::unique_ptr<DirectoryBody> body;
  Response response;
  for (int attempt = 1;; ++attempt) {
    body = std::make_unique<DirectoryBody>(filter);
    Result<Response> r =
        Attempt(*client, url_text, key, deadline, body.get(), background);
    if (r.ok()) {
      response = std::move(r).value();
      break;
    }
    const Error& err = r.error();
    if (deadline.Passed()) {
      return CallFailed(err.Is(Error::Kind::kDeadline) ? err
                                                       : Deadline::Exceeded());
    }
    if (attempt >= kMaxAttempts || !IsRetryable(err)) return CallFailed(err);
    if (!deadline.SleepFor(RetryWait(attempt, random))) {
      return CallFailed(Deadline::Exceeded());
    }
  }

  const long status = response.head.status;
  if (status == 401) {
    return Error("orvel api unauthorized " + std::to_string(status));
  }
  if (status != 200) {
    return Error("orvel api returned " + std::to_string(status));
  }
  // A body read whole may end early: what came is decoded.
  const BodyEnd& end = response.body_end;
  const Status read_error = body->streamed() ? end.failure : Status();
  Result<std::optional<ClustersSet>> doc = body->Decode(read_error);
  if (!doc.ok()) {
    return Error::Wrap("decode response body failed: ", doc.error());
  }
  return doc;
}

}  // namespace vindle

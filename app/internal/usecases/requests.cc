#include "app/internal/usecases/requests.h"

#include <chrono>
#include <memory>
#include <string>

#include "app/internal/platform/clusters_decoder.h"
#include "app/internal/base/deadline.h"
#include "app/internal/platform/http_client.h"

namespace vindle {
namespace {

constexpr std::chrono::seconds kTimeout(10);
constexpr int kMaxAttempts = 6;

// Takes the body of a 200 into the directory decoder as it arrives.
class DirectoryHandler : public ResponseHandler {
 public:
  bool OnHead(const ResponseHead& head) override {
    if (head.status != 200) return false;
    decoder_ = std::make_unique<ClustersDecoder>();
    return true;
  }
  bool OnBody(std::string_view chunk) override {
    return !decoder_->Feed(chunk);
  }
  void OnBodyEnd(const Status& read_error) override {
    read_error_ = read_error;
  }

  // Only after a 200.
  Result<std::optional<ClustersSet>> Decode() {
    return decoder_->Finish(read_error_);
  }

 private:
  std::unique_ptr<ClustersDecoder> decoder_;
  Status read_error_;
};

Error CallFailed(Error cause) {
  return Error::Wrap("orvel api call fail ", std::move(cause));
}

}  // namespace

const char* UserAgent() {
  return "vindle/" VINDLE_VERSION " (" VINDLE_REFERENCE ")";
}

Result<std::optional<ClustersSet>> GetClusters(const Config& cfg) {
  return GetClustersWith(cfg, GetClustersOptions{});
}

Result<std::optional<ClustersSet>> GetClustersWith(
    const Config& cfg, const GetClustersOptions& options) {
  if (cfg.orvel_api.empty()) return Error("orvel api not configured");
  const std::string url_text =
      "https://" + cfg.orvel_api + "/api/ServerCluster/clusters/";
  if (cfg.orvel_api_key.empty()) return Error("orvel api key not configured");

  const RandomSource random =
      options.random ? options.random : SystemRandomSource();

  // Destroyed in reverse order: the client is closed first, then the
  // deadline released.
  const Deadline deadline(kTimeout);
  HttpClient client(UserAgent());

  Result<Url> url = Url::Parse(url_text);
  if (!url.ok()) return CallFailed(url.error());
  const std::vector<HttpHeader> key = {{"X-Auth-Token", cfg.orvel_api_key}};

  std::unique_ptr<DirectoryHandler> handler;
  ResponseHead head;
  for (int attempt = 1;; ++attempt) {
    if (options.on_attempt) options.on_attempt(attempt);
    handler = std::make_unique<DirectoryHandler>();
    Result<ResponseHead> r =
        client.Get(url.value(), key, deadline, handler.get());
    if (r.ok()) {
      head = r.value();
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

  if (head.status == 401) {
    return Error("orvel api unauthorized " + std::to_string(head.status));
  }
  if (head.status != 200) {
    return Error("orvel api returned " + std::to_string(head.status));
  }
  Result<std::optional<ClustersSet>> doc = handler->Decode();
  if (!doc.ok())
    return Error::Wrap("decode response body failed: ", doc.error());
  return doc;
}

}  // namespace vindle

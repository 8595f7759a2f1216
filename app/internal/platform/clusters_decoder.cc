#include "app/internal/platform/clusters_decoder.h"

#include <string>

namespace vindle {

// Placeholder until the decoder lands: buffers the body, decodes nothing.
struct ClustersDecoder::Impl {
  std::string body;
};

ClustersDecoder::ClustersDecoder() : impl_(std::make_unique<Impl>()) {}
ClustersDecoder::~ClustersDecoder() = default;

bool ClustersDecoder::Feed(std::string_view chunk) {
  impl_->body.append(chunk);
  return false;
}

Result<std::optional<ClustersSet>> ClustersDecoder::Finish(
    const Status& read_error) {
  if (read_error) return *read_error;
  return Error("the directory decoder is not built yet");
}

Result<std::optional<ClustersSet>> DecodeClusters(std::string_view body) {
  ClustersDecoder d;
  d.Feed(body);
  return d.Finish(std::nullopt);
}

}  // namespace vindle

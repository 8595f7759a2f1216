// Differential fuzz target for the decoder's cluster filter. For any bytes,
// a decode with a filter must give exactly what the whole decode gives,
// narrowed: the same error or absent document; else the clusters the filter
// keeps, in document order, each with only its id and its media servers'
// friendlyName and serverAddress. The filter keeps a cluster by a hash of
// those fields, so that it keeps some and drops others. Also:
//   - the filter is shown each cluster with only those fields, and the last
//     of its calls are the document's clusters, in order;
//   - under small limits (taken from the input), the filtered decode gives
//     the same or a limit failure, and never fails where the whole decode
//     under the same limits did not: it holds and decodes less.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/directory/decoder.h"
#include "fuzz/chunked_decode.h"
#include "testing/directory_text.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

uint32_t Hash(const vindle::Cluster& c) {
  uint32_t h = 2166136261u;
  auto mix = [&h](const std::string& s) {
    for (unsigned char b : s) h = (h ^ b) * 16777619u;
    h = (h ^ 0xFF) * 16777619u;
  };
  mix(c.id);
  for (const vindle::MediaServer& m : c.media_servers) {
    mix(m.friendly_name);
    mix(m.server_address);
  }
  return h;
}

// Keeps a cluster by its hash, and records what it was shown.
class HashFilter : public vindle::ClusterFilter {
 public:
  bool Keep(const vindle::Cluster& c) const override {
    shown.push_back(c);
    return Hash(c) % 3 != 0;
  }
  mutable std::vector<vindle::Cluster> shown;
};

vindle::Cluster Narrow(const vindle::Cluster& c) {
  vindle::Cluster out;
  out.id = c.id;
  for (const vindle::MediaServer& m : c.media_servers) {
    vindle::MediaServer n;
    n.friendly_name = m.friendly_name;
    n.server_address = m.server_address;
    out.media_servers.push_back(std::move(n));
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using vindle::test::Render;
  std::string_view body(reinterpret_cast<const char*>(data), size);
  HashFilter filter;

  auto whole = vindle::DecodeDirectory(body);
  const std::string unfiltered = Render(whole);
  std::vector<vindle::Cluster> narrowed;
  if (whole.ok() && whole.value()) {
    vindle::ClustersSet kept;
    for (const vindle::Cluster& c : whole.value()->clusters) {
      narrowed.push_back(Narrow(c));
      if (Hash(narrowed.back()) % 3 != 0) {
        kept.clusters.push_back(narrowed.back());
      }
    }
    whole = std::optional<vindle::ClustersSet>(std::move(kept));
  }
  const std::string want = Render(whole);

  Check(Render(vindle::DecodeDirectory(body, &filter)) == want);
  for (const vindle::Cluster& c : filter.shown) Check(c == Narrow(c));
  if (whole.ok() && whole.value()) {
    Check(filter.shown.size() >= narrowed.size());
    Check(std::equal(narrowed.begin(), narrowed.end(),
                     filter.shown.end() - narrowed.size()));
  }

  Check(Render(vindle::fuzz::DecodeInChunks(body, &filter)) == want);

  const vindle::DecodeLimits small{
      size > 0 ? 1 + data[0] % 48u : 1,
      sizeof(vindle::Cluster) * (size > 1 ? 1 + data[1] % 8u : 1)};
  const std::string limited =
      Render(vindle::DecodeDirectory(body, &filter, small));
  const bool whole_within =
      Render(vindle::DecodeDirectory(body, nullptr, small)) == unfiltered;
  const std::string string_failure = Render(vindle::Error(
      "string longer than " + std::to_string(small.max_string) + " bytes"));
  const std::string held_failure =
      Render(vindle::Error("decoded directory larger than " +
                           std::to_string(small.max_held) + " bytes"));
  Check(limited == want ||
        (!whole_within &&
         (limited == string_failure || limited == held_failure)));
  Check(Render(vindle::fuzz::DecodeInChunks(body, &filter, small)) == limited);
  return 0;
}

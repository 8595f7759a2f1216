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
// The bytes are tried as a body, and as the choices of a directory-shaped
// document (fuzz/directory_document.h) that reaches the known keys in every
// spelling and every kind of value under them.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/directory/decoder.h"
#include "fuzz/chunked_decode.h"
#include "fuzz/decode_limits.h"
#include "fuzz/directory_document.h"
#include "testing/directory_text.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

uint32_t Hash(const vindle::ClusterView& c) {
  uint32_t h = 2166136261u;
  auto mix = [&h](std::string_view s) {
    for (unsigned char b : s) h = (h ^ b) * 16777619u;
    h = (h ^ 0xFF) * 16777619u;
  };
  mix(c.id);
  for (const vindle::MediaServerView& m : c.media_servers) {
    mix(m.friendly_name);
    mix(m.server_address);
  }
  return h;
}

// The cluster a view shows, as records.
vindle::Cluster FromView(const vindle::ClusterView& v) {
  vindle::Cluster out;
  out.id = v.id;
  for (const vindle::MediaServerView& m : v.media_servers) {
    vindle::MediaServer n;
    n.friendly_name = m.friendly_name;
    n.server_address = m.server_address;
    out.media_servers.push_back(std::move(n));
  }
  return out;
}

// Keeps a cluster by its hash, and records what it was shown.
class HashFilter : public vindle::ClusterFilter {
 public:
  bool Keep(const vindle::ClusterView& c) const override {
    shown.push_back(FromView(c));
    return Hash(c) % 3 != 0;
  }
  mutable std::vector<vindle::Cluster> shown;
};

// What the decoder shows a filter of `c`.
vindle::ClusterView ViewOf(const vindle::Cluster& c,
                           std::vector<vindle::MediaServerView>* servers) {
  for (const vindle::MediaServer& m : c.media_servers) {
    servers->push_back({m.friendly_name, m.server_address});
  }
  return vindle::ClusterView{c.id, *servers};
}

// `c` with only the fields a filter is shown.
vindle::Cluster Narrow(const vindle::Cluster& c) {
  std::vector<vindle::MediaServerView> servers;
  return FromView(ViewOf(c, &servers));
}

// The filtered decodes of `body`, whole, in pieces and under the `small`
// limits, against the whole decode narrowed.
void CheckBody(std::string_view body, const vindle::DecodeLimits& small) {
  using vindle::test::Render;
  HashFilter filter;

  auto whole = vindle::DecodeDirectory(body);
  const std::string unfiltered = Render(whole);
  std::vector<vindle::Cluster> narrowed;
  if (whole.ok() && whole.value()) {
    vindle::ClustersSet kept;
    for (const vindle::Cluster& c : whole.value()->clusters) {
      narrowed.push_back(Narrow(c));
      std::vector<vindle::MediaServerView> servers;
      if (Hash(ViewOf(narrowed.back(), &servers)) % 3 != 0) {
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

  const std::string limited =
      Render(vindle::DecodeDirectory(body, &filter, small));
  const bool whole_within =
      Render(vindle::DecodeDirectory(body, nullptr, small)) == unfiltered;
  Check(limited == want ||
        (!whole_within && vindle::fuzz::IsLimitFailure(limited, small)));
  Check(Render(vindle::fuzz::DecodeInChunks(body, &filter, small)) == limited);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const vindle::DecodeLimits small = vindle::fuzz::SmallLimits(bytes);
  CheckBody(bytes, small);
  CheckBody(vindle::fuzz::DocumentFrom(bytes), small);
  return 0;
}

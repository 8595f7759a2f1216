// Differential fuzz target for the decoder's cluster filter. For any bytes,
// a decode with a filter must give exactly what the whole decode gives,
// narrowed: the same error or absent document; else the clusters the filter
// keeps, in document order, each with only its id and its media servers'
// friendlyName and serverAddress. The filter keeps a cluster by a hash of
// those fields, so that it keeps some and drops others. The bytes are tried
// as a body, and as the choices of a directory-shaped document
// (fuzz/directory_document.h) that reaches the known keys in every spelling
// and every kind of value under them.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/directory/decoder.h"
#include "fuzz/chunked_decode.h"
#include "fuzz/directory_document.h"
#include "testing/directory_text.h"

namespace {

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

class HashFilter : public vindle::ClusterFilter {
 public:
  bool Keep(const vindle::ClusterView& c) const override {
    return Hash(c) % 3 != 0;
  }
};

// What the decoder shows a filter of `c`.
bool Keeps(const HashFilter& f, const vindle::Cluster& c) {
  std::vector<vindle::MediaServerView> servers;
  for (const vindle::MediaServer& m : c.media_servers) {
    servers.push_back({m.friendly_name, m.server_address});
  }
  return f.Keep(vindle::ClusterView{c.id, servers});
}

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

// The filtered decodes of `body`, whole and in pieces, against the whole
// decode narrowed.
void Check(std::string_view body) {
  using vindle::test::Render;
  HashFilter filter;

  auto whole = vindle::DecodeDirectory(body);
  if (whole.ok() && whole.value()) {
    vindle::ClustersSet kept;
    for (const vindle::Cluster& c : whole.value()->clusters) {
      vindle::Cluster n = Narrow(c);
      if (Keeps(filter, n)) kept.clusters.push_back(std::move(n));
    }
    whole = std::optional<vindle::ClustersSet>(std::move(kept));
  }
  const std::string want = Render(whole);

  if (Render(vindle::DecodeDirectory(body, &filter)) != want) std::abort();

  if (Render(vindle::fuzz::DecodeInChunks(body, &filter)) != want) {
    std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Check(bytes);
  Check(vindle::fuzz::DocumentFrom(bytes));
  return 0;
}

// The directory decoder side by side with simdjson's On-Demand API doing
// the same selection on the same document, in one process, alternating:
//
//   taskset -c 1 decoder_vs_simdjson [--kernel NAME] FILE [PAIRS]
//
// --kernel holds the decoder to one of the JSON scanner's block kernels
// ("portable", "sse2", "avx2", "avx512", "neon"; json/blocks.h), as
// SIMDJSON_FORCE_IMPLEMENTATION holds simdjson to one of its own; the tool
// itself always takes the widest. The kernel each side used is printed.
//
// FILE comes from bench/gen-directory (N clusters of M media servers). The
// chosen cluster is the middle one (as bench/whole_tool.sh chooses it): by
// its ID, or by the pattern "wss://ms-<its number>-" that its media
// servers' addresses hold. For each of PAIRS rounds (default 21), each
// path below is run once by the decoder and once by simdjson, the order
// alternating from round to round; the CPU time of each run is taken, and
// the ratio simdjson / decoder (above 1: the decoder is faster) per pair.
// Prints, per path, the medians in ms and GB/s and the median, lowest and
// highest ratio.
//
//   keep-nothing  the decoder with a filter that keeps no cluster (every
//                 cluster read and bound, none stored), against simdjson by
//                 ID: the target the decoder is held to
//   by-id         the decoder with the selection's filter by ID, against
//                 simdjson reading every cluster's "id" and, for the chosen
//                 one, its media servers' "friendlyName" and "serverAddress"
//   by-pattern    the decoder with the selection's filter by pattern
//                 (RE2), against simdjson reading every media server's
//                 "serverAddress" and searching it with the same RE2
//                 pattern, keeping the servers of a cluster that matches
//   validation    the decoder on the document wrapped in "[...]" (a type
//                 mismatch at the top: every byte checked, nothing bound),
//                 against simdjson's DOM parse, which checks every byte too
//
// The decoder is fed in 16 KiB pieces, as the HTTP client hands them over;
// simdjson gets the whole document, padded, as it needs it (the padding is
// made once, outside the timed part). Before timing, both sides' selections
// are compared: the same clusters, IDs and texts. simdjson is a benchmark
// dependency only (Debian's libsimdjson-dev); the product does not link it.

#include <time.h>

#include <simdjson.h>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/directory/decoder.h"
#include "app/internal/entities/config.h"
#include "app/internal/json/blocks.h"
#include "app/internal/platform/regex/re2_pattern_engine.h"
#include "app/internal/usecases/selection.h"

namespace {

using vindle::Cluster;
using vindle::ClustersSet;

double CpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// What a selection keeps, as text, to compare the two sides.
std::string Shown(const std::vector<Cluster>& clusters) {
  std::string out;
  for (const Cluster& c : clusters) {
    out += "id=" + c.id + "\n";
    for (const vindle::MediaServer& m : c.media_servers) {
      out += "  " + m.friendly_name + " " + m.server_address + "\n";
    }
  }
  return out;
}

class KeepNothing : public vindle::ClusterFilter {
 public:
  bool Keep(const vindle::ClusterView&) const override { return false; }
};

// The decoder, fed in 16 KiB pieces.
std::vector<Cluster> Decode(const std::string& body,
                            const vindle::ClusterFilter* filter) {
  vindle::DirectoryDecoder d(filter);
  for (size_t i = 0; i < body.size(); i += 16384) {
    if (d.Feed(std::string_view(body).substr(i, 16384))) break;
  }
  auto r = d.Finish({});
  if (!r.ok() || !r.value()) return {};
  return std::move(r.value()->clusters);
}

// simdjson On-Demand: the clusters a selection by ID (`id`) or by pattern
// (`pattern`) keeps, with their ID and their media servers' two texts.
std::vector<Cluster> SimdjsonSelect(simdjson::ondemand::parser& parser,
                                    const simdjson::padded_string& json,
                                    const std::string* id,
                                    const vindle::Pattern* pattern) {
  std::vector<Cluster> kept;
  simdjson::ondemand::document doc = parser.iterate(json);
  for (simdjson::ondemand::object cluster : doc["clusters"]) {
    if (id != nullptr) {
      // "id" comes after "mediaServers": the lookup skips the servers, and
      // goes back to them only for the chosen cluster.
      std::string_view got = cluster.find_field_unordered("id");
      if (got != *id) continue;
      Cluster& c = kept.emplace_back();
      c.id = got;
      for (simdjson::ondemand::object server :
           cluster.find_field_unordered("mediaServers")) {
        vindle::MediaServer& m = c.media_servers.emplace_back();
        m.friendly_name = std::string_view(server["friendlyName"]);
        m.server_address = std::string_view(server["serverAddress"]);
      }
      continue;
    }
    Cluster c;
    bool chosen = false;
    for (simdjson::ondemand::object server : cluster["mediaServers"]) {
      std::string_view name = server["friendlyName"];
      std::string_view address = server["serverAddress"];
      chosen = chosen || pattern->Search(address);
      vindle::MediaServer& m = c.media_servers.emplace_back();
      m.friendly_name = name;
      m.server_address = address;
    }
    if (chosen) {
      c.id = std::string_view(cluster["id"]);
      kept.push_back(std::move(c));
    }
  }
  return kept;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

struct Path {
  const char* name;
  std::function<void()> ours;
  std::function<void()> theirs;
};

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string_view(argv[1]) == "--kernel") {
    if (!vindle::json::HoldKernel(argv[2])) {
      std::fprintf(stderr, "decoder_vs_simdjson: no kernel %s here\n", argv[2]);
      return 2;
    }
    argc -= 2;
    argv += 2;
  }
  if (argc < 2 || argc > 3) {
    std::fprintf(stderr,
                 "usage: decoder_vs_simdjson [--kernel NAME] FILE [PAIRS]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string body = ss.str();
  const std::string wrapped = "[" + body + "]";
  const int pairs = argc > 2 ? std::atoi(argv[2]) : 21;
  if (pairs < 1) return 2;
  const simdjson::padded_string json(body);
  simdjson::ondemand::parser parser;
  simdjson::dom::parser dom;

  // The middle cluster, as the whole-tool benchmark chooses it.
  std::vector<Cluster> all = Decode(body, nullptr);
  if (all.empty()) {
    std::fprintf(stderr, "decoder_vs_simdjson: no clusters in %s\n", argv[1]);
    return 1;
  }
  const size_t middle = all.size() / 2;
  const std::string id = all[middle].id;
  char pattern_text[64];
  std::snprintf(pattern_text, sizeof pattern_text, "wss://ms-%05zu-", middle);
  all.clear();
  all.shrink_to_fit();

  vindle::Re2PatternEngine engine;
  vindle::Config by_id = vindle::NewConfig();
  by_id.orvel_cluster_ids = std::vector<std::string>{id};
  vindle::Config by_pattern = vindle::NewConfig();
  by_pattern.bridge_domain_name = pattern_text;
  vindle::DomainPattern domain_pattern(engine);
  const auto id_filter = vindle::NewSelectionFilter(by_id, domain_pattern);
  const auto pattern_filter =
      vindle::NewSelectionFilter(by_pattern, domain_pattern);
  auto compiled = engine.Compile(pattern_text);
  if (!compiled.ok()) return 1;
  const std::unique_ptr<vindle::Pattern> pattern = std::move(compiled).value();
  const KeepNothing keep_nothing;

  // Both sides choose the same.
  const std::string want_id = Shown(SimdjsonSelect(parser, json, &id, nullptr));
  const std::string want_pattern =
      Shown(SimdjsonSelect(parser, json, nullptr, pattern.get()));
  if (want_id.empty() || want_id != want_pattern ||
      Shown(Decode(body, id_filter.get())) != want_id ||
      Shown(Decode(body, pattern_filter.get())) != want_pattern ||
      !Decode(body, &keep_nothing).empty()) {
    std::fprintf(stderr, "decoder_vs_simdjson: the selections differ\n");
    return 1;
  }

  size_t sink = 0;
  const std::vector<Path> paths = {
      {"keep-nothing", [&] { sink += Decode(body, &keep_nothing).size(); },
       [&] { sink += SimdjsonSelect(parser, json, &id, nullptr).size(); }},
      {"by-id", [&] { sink += Decode(body, id_filter.get()).size(); },
       [&] { sink += SimdjsonSelect(parser, json, &id, nullptr).size(); }},
      {"by-pattern", [&] { sink += Decode(body, pattern_filter.get()).size(); },
       [&] {
         sink += SimdjsonSelect(parser, json, nullptr, pattern.get()).size();
       }},
      {"validation",
       [&] {
         vindle::DirectoryDecoder d;
         for (size_t i = 0; i < wrapped.size(); i += 16384) {
           if (d.Feed(std::string_view(wrapped).substr(i, 16384))) break;
         }
         sink += d.Finish({}).ok();
       },
       [&] {
         simdjson::dom::element e;
         sink += dom.parse(json).get(e) == simdjson::SUCCESS;
       }},
  };
  const double gb = body.size() / 1e9;
  std::printf(
      "%s: %.1f MB; chosen: cluster %zu (id %s, pattern %s); %d pairs\n",
      argv[1], body.size() / 1e6, middle, id.c_str(), pattern_text, pairs);
  std::printf("kernels: decoder %s, simdjson %s\n",
              vindle::json::ChosenKernel().name,
              simdjson::get_active_implementation()->name().c_str());
  for (const Path& p : paths) {
    std::vector<double> ours, theirs, ratios;
    for (int i = 0; i < pairs; ++i) {
      double a = 0, b = 0;
      for (int side = 0; side < 2; ++side) {
        const bool ours_now = (side == 0) == (i % 2 == 0);
        const double start = CpuMs();
        (ours_now ? p.ours : p.theirs)();
        (ours_now ? a : b) = CpuMs() - start;
      }
      ours.push_back(a);
      theirs.push_back(b);
      ratios.push_back(b / a);
    }
    std::printf(
        "%-12s decoder %6.2f ms (%.2f GB/s)  simdjson %6.2f ms (%.2f GB/s)  "
        "simdjson/decoder per pair: median %.2f (%.2f-%.2f)\n",
        p.name, Median(ours), gb / Median(ours) * 1e3, Median(theirs),
        gb / Median(theirs) * 1e3, Median(ratios),
        *std::min_element(ratios.begin(), ratios.end()),
        *std::max_element(ratios.begin(), ratios.end()));
  }
  return sink == 0 ? 1 : 0;
}

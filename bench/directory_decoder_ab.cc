// CPU time of the directory decoder through the public API every checkout
// since the cluster filter has (DirectoryDecoder, ClusterFilter, Feed,
// Finish; the filter's question takes a Cluster or, later, a ClusterView),
// so that this one file builds against an older checkout too and the two
// can be run side by side:
//
//   directory_decoder_ab FILE [ROUNDS [PATH]]
//
// Per round: a whole decode of FILE; a decode of FILE wrapped in "[...]" (a
// mismatch at the top: every byte is checked, nothing is bound: the
// validation path); and a decode with a filter that keeps no cluster (every
// cluster bound, none stored). All fed in 16 KiB chunks. Prints the median
// CPU time of each in ms, and MB/s. With PATH (whole, validate or
// keep-nothing), only that decode, ROUNDS times: for an instruction count
// of one path (valgrind --tool=callgrind).

#include <malloc.h>
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/internal/directory/decoder.h"

namespace {

double CpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

}  // namespace

// Declared by the checkouts whose filter sees views of a cluster.
namespace vindle {
struct ClusterView;
}

namespace {

// Keeps no cluster, whichever form the filter's question takes: the one of
// the two that the checkout's ClusterFilter declares is its override, the
// other an unused overload.
class KeepNothing : public vindle::ClusterFilter {
 public:
  bool Keep(const vindle::Cluster&) const { return false; }
  bool Keep(const vindle::ClusterView&) const { return false; }
};

double Decode(const std::string& body, bool* ok,
              const vindle::ClusterFilter* filter = nullptr) {
  const double start = CpuMs();
  {
    vindle::DirectoryDecoder d(filter);
    for (size_t i = 0; i < body.size(); i += 16384) {
      if (d.Feed(std::string_view(body).substr(i, 16384))) break;
    }
    auto r = d.Finish({});
    *ok = r.ok();
  }
  return CpuMs() - start;
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || argc > 4) {
    std::fprintf(stderr,
                 "usage: directory_decoder_ab FILE [ROUNDS [whole|validate|"
                 "keep-nothing]]\n");
    return 2;
  }
  const std::string only = argc > 3 ? argv[3] : "";
  if (!only.empty() && only != "whole" && only != "validate" &&
      only != "keep-nothing") {
    std::fprintf(stderr, "directory_decoder_ab: no path %s\n", only.c_str());
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  const std::string body = ss.str();
  const std::string wrapped = "[" + body + "]";
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 7;
  if (rounds < 1) {
    std::fprintf(stderr, "directory_decoder_ab: ROUNDS must be at least 1\n");
    return 2;
  }
  mallopt(M_TRIM_THRESHOLD, 1 << 30);  // see directory_decoder_bench.cc
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  std::vector<double> whole, validate, nothing;
  const KeepNothing keep_nothing;
  auto run = [&only](const char* path) { return only.empty() || only == path; };
  for (int i = 0; i < rounds; ++i) {
    bool ok = false;
    if (run("whole")) {
      whole.push_back(Decode(body, &ok));
      if (!ok) return 1;
    }
    if (run("validate")) {
      validate.push_back(Decode(wrapped, &ok));
      if (ok) return 1;  // a top-level array is a mismatch
    }
    if (run("keep-nothing")) {
      nothing.push_back(Decode(body, &ok, &keep_nothing));
      if (!ok) return 1;
    }
  }
  const double mb = body.size() / 1e6;
  if (!only.empty()) {
    const std::vector<double>& v = only == "whole"      ? whole
                                   : only == "validate" ? validate
                                                        : nothing;
    std::printf("%s %.1f ms (%.0f MB/s)\n", only.c_str(), Median(v),
                mb / Median(v) * 1e3);
    return 0;
  }
  std::printf(
      "whole %.1f ms (%.0f MB/s)  validate %.1f ms (%.0f MB/s)  "
      "keep-nothing %.1f ms (%.0f MB/s)\n",
      Median(whole), mb / Median(whole) * 1e3, Median(validate),
      mb / Median(validate) * 1e3, Median(nothing), mb / Median(nothing) * 1e3);
  return 0;
}

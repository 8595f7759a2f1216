// Decode speed and memory of the directory decoder.
//
//   directory_decoder_bench FILE [--benchmark_... flags]
//       Google Benchmark runs on the document in FILE, held in memory and fed
//       in 16 KiB chunks as the HTTP layer does (also whole, at once).
//       Times the decode alone (freeing the records is not timed).
//       Counters: bytes_per_second, and records_heap_per_body: the heap that
//       the decoded records hold over the body size. Also: the decode with a
//       cluster filter that keeps nothing (or one cluster), and the JSON
//       scanner alone (every event pulled; or the whole value checked
//       without events).
//   directory_decoder_bench --stream FILE [ID]
//       One decode that reads FILE in 16 KiB pieces, as from a socket, so the
//       body is never held whole; prints the time and the process's peak RSS.
//       With ID, a filter keeps only the clusters with that id.
//
// FILE comes from bench/gen-directory; bench/README.md has the figures.

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <utility>

#include <benchmark/benchmark.h>

#include "app/internal/directory/decoder.h"
#include "app/internal/json/scanner.h"

namespace {

// Heap bytes in use, as malloc counts them.
size_t HeapInUse() {
  struct mallinfo2 mi = mallinfo2();
  return mi.uordblks + mi.hblkhd;
}

std::string g_body;

constexpr size_t kChunk = 16 * 1024;

size_t Clusters(const vindle::Result<std::optional<vindle::ClustersSet>>& r) {
  if (!r.ok() || !r.value()) {
    std::fprintf(stderr, "decode failed: %s\n",
                 r.ok() ? "no document" : r.error().text().c_str());
    std::exit(1);
  }
  return r.value()->clusters.size();
}

// Decode time only: the records are freed outside the timed part.
void BM_DecodeChunked(benchmark::State& state) {
  size_t heap = 0;
  for (auto _ : state) {
    size_t before = HeapInUse();
    vindle::DirectoryDecoder d;
    std::string_view body(g_body);
    for (size_t i = 0; i < body.size(); i += kChunk) {
      if (d.Feed(body.substr(i, kChunk))) break;
    }
    auto r = d.Finish(vindle::Status());
    benchmark::DoNotOptimize(Clusters(r));
    state.PauseTiming();
    heap = HeapInUse() - before;
    r = vindle::Error("");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(g_body.size()));
  state.counters["records_heap_per_body"] =
      static_cast<double>(heap) / static_cast<double>(g_body.size());
}
BENCHMARK(BM_DecodeChunked)->Unit(benchmark::kMillisecond);

void BM_DecodeWhole(benchmark::State& state) {
  for (auto _ : state) {
    auto r = vindle::DecodeDirectory(g_body);
    benchmark::DoNotOptimize(Clusters(r));
    state.PauseTiming();
    r = vindle::Error("");
    state.ResumeTiming();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(g_body.size()));
}
BENCHMARK(BM_DecodeWhole)->Unit(benchmark::kMillisecond);

// Keeps no cluster, or the one whose id is `id`.
class KeepById : public vindle::ClusterFilter {
 public:
  explicit KeepById(std::string id) : id_(std::move(id)) {}
  bool Keep(const vindle::ClusterView& c) const override { return c.id == id_; }

 private:
  std::string id_;
};

void DecodeFiltered(benchmark::State& state, const std::string& id,
                    size_t want) {
  KeepById filter(id);
  for (auto _ : state) {
    vindle::DirectoryDecoder d(&filter);
    std::string_view body(g_body);
    for (size_t i = 0; i < body.size(); i += kChunk) {
      if (d.Feed(body.substr(i, kChunk))) break;
    }
    auto r = d.Finish(vindle::Status());
    if (Clusters(r) != want) {
      state.SkipWithError("unexpected number of clusters kept");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(g_body.size()));
}

// The filter keeps nothing: the whole document is checked and bound into
// the scratch record only.
void BM_DecodeKeepNothing(benchmark::State& state) {
  DecodeFiltered(state, "no such id", 0);
}
BENCHMARK(BM_DecodeKeepNothing)->Unit(benchmark::kMillisecond);

// The filter keeps the last cluster, as a selection by ID would.
std::string g_last_id;
void BM_DecodeKeepLast(benchmark::State& state) {
  DecodeFiltered(state, g_last_id, 1);
}
BENCHMARK(BM_DecodeKeepLast)->Unit(benchmark::kMillisecond);

// The scanner alone, every event pulled and dropped.
void BM_ScanEvents(benchmark::State& state) {
  for (auto _ : state) {
    vindle::json::Scanner s;
    std::string_view body(g_body);
    size_t events = 0;
    for (size_t i = 0; i < body.size(); i += kChunk) {
      s.Feed(body.substr(i, kChunk));
      vindle::json::Event e;
      while ((e = s.Next()) != vindle::json::Event::kNeedMore &&
             e != vindle::json::Event::kDone &&
             e != vindle::json::Event::kError) {
        ++events;
      }
      if (e != vindle::json::Event::kNeedMore) break;
    }
    benchmark::DoNotOptimize(events);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(g_body.size()));
}
BENCHMARK(BM_ScanEvents)->Unit(benchmark::kMillisecond);

// The scanner checking the whole value without events: validation only.
void BM_ScanValidateOnly(benchmark::State& state) {
  for (auto _ : state) {
    vindle::json::Scanner s;
    std::string_view body(g_body);
    for (size_t i = 0; i < body.size(); i += kChunk) {
      s.Feed(body.substr(i, kChunk));
      vindle::json::Event e;
      while ((e = s.Next()) == vindle::json::Event::kBeginObject) s.SkipRest();
      if (e != vindle::json::Event::kNeedMore) break;
    }
    if (!s.done()) state.SkipWithError("not valid");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(g_body.size()));
}
BENCHMARK(BM_ScanValidateOnly)->Unit(benchmark::kMillisecond);

int Stream(const char* path, const char* id) {
  int fd = open(path, O_RDONLY);
  if (fd < 0) {
    std::perror(path);
    return 1;
  }
  auto start = std::chrono::steady_clock::now();
  KeepById filter(id != nullptr ? id : "");
  vindle::DirectoryDecoder d(id != nullptr ? &filter : nullptr);
  static char buf[kChunk];
  size_t total = 0;
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    if (d.Feed(std::string_view(buf, static_cast<size_t>(n)))) break;
  }
  auto r = d.Finish(vindle::Status());
  size_t clusters = Clusters(r);
  double secs =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start)
          .count();
  close(fd);
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  double rss = static_cast<double>(ru.ru_maxrss) * 1024;
  std::printf(
      "%zu bytes, %zu clusters: %.1f ms (read + decode), %.0f MB/s; "
      "peak RSS %.1f MB = %.2f x body\n",
      total, clusters, secs * 1e3, total / secs / 1e6, rss / 1e6,
      rss / static_cast<double>(total));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if ((argc == 3 || argc == 4) && std::string(argv[1]) == "--stream") {
    return Stream(argv[2], argc == 4 ? argv[3] : nullptr);
  }
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr,
                 "usage: directory_decoder_bench FILE [--benchmark_...]\n"
                 "       directory_decoder_bench --stream FILE [ID]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  g_body = ss.str();
  if (g_body.empty()) {
    std::fprintf(stderr, "%s: empty or unreadable\n", argv[1]);
    return 1;
  }
  {
    auto r = vindle::DecodeDirectory(g_body);
    Clusters(r);
    g_last_id = r.value()->clusters.back().id;
  }
  // Freed records go back to the allocator, not to the system: otherwise
  // whether a run gives its pages back, and faults them in again in the next
  // iteration, depends on which allocation happens to sit at the top of the
  // heap, and the figures measure that instead of the decoder.
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 1 << 30);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

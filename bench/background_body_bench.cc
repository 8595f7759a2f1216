// What the decode beside the transfer costs, with no transfer to overlap:
// the directory decoder's cost per call by the size of the pieces it is
// handed, and what the thread adds (the copy into the ring, the hand-overs,
// starting and joining the worker).
//
//   background_body_bench FILE [--benchmark_... flags]
//
// FILE comes from bench/gen-directory. Every benchmark decodes FILE with a
// cluster filter that keeps nothing (every byte checked, nothing stored: the
// path of a run that chooses a cluster or two), fed in pieces of the given
// size as the transfer hands them over:
//   BM_Inline/<piece>           on the calling thread
//   BM_Beside/<piece>           through BackgroundBody's worker from the
//                               first byte, whatever the machine's CPUs
//                               (kBackgroundMinCpus asked for): timed from
//                               the first piece to Finish, the worker's
//                               start and join included; the worker hands
//                               the decoder at most 64 KiB at a time. Exits
//                               with an error when the worker did not start.
//   BM_SmallInline/<bytes>,     the first <bytes> of FILE (a cut document:
//   BM_SmallBeside/<bytes>      the decode fails at its end), in 16 KiB
//                               pieces: the thread's fixed cost
// bench/README.md ("The decode beside the transfer") has the figures.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <benchmark/benchmark.h>

#include "app/internal/base/clock.h"
#include "app/internal/base/deadline.h"
#include "app/internal/directory/decoder.h"
#include "app/internal/usecases/background_body.h"
#include "app/internal/usecases/http.h"

namespace {

std::string g_body;

class KeepNothing : public vindle::ClusterFilter {
 public:
  bool Keep(const vindle::ClusterView&) const override { return false; }
};

// The decoder behind the port, as the directory request has it.
class Decode : public vindle::BodySink {
 public:
  bool OnHead(const vindle::ResponseHead&) override { return true; }
  bool OnBody(std::string_view piece) override { return !d_.Feed(piece); }
  bool Done() { return d_.Finish(vindle::Status()).ok(); }

 private:
  KeepNothing filter_;
  vindle::DirectoryDecoder d_{&filter_};
};

void Feed(vindle::BodySink& sink, std::string_view body, size_t piece) {
  for (size_t i = 0; i < body.size(); i += piece) {
    if (!sink.OnBody(body.substr(i, piece))) break;
  }
}

void Run(benchmark::State& state, std::string_view body, size_t piece,
         bool beside, bool complete) {
  const vindle::Deadline deadline(std::chrono::seconds(60));
  const vindle::BackgroundOptions options{.threshold = 0,
                                          .cpus = vindle::kBackgroundMinCpus};
  for (auto _ : state) {
    Decode decode;
    if (beside) {
      vindle::BackgroundBody body_sink(&decode, deadline, options);
      Feed(body_sink, body, piece);
      if (!body_sink.threaded()) {
        std::fprintf(stderr,
                     "background_body_bench: the worker did not start; these "
                     "would be figures of the inline decode\n");
        std::exit(1);
      }
      body_sink.Finish(vindle::BodyEnd());
    } else {
      Feed(decode, body, piece);
    }
    if (decode.Done() != complete) {
      state.SkipWithError("unexpected outcome of the decode");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                          static_cast<int64_t>(body.size()));
}

void BM_Inline(benchmark::State& state) {
  Run(state, g_body, state.range(0), false, true);
}
void BM_Beside(benchmark::State& state) {
  Run(state, g_body, state.range(0), true, true);
}
BENCHMARK(BM_Inline)
    ->RangeMultiplier(4)
    ->Range(4 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_Beside)
    ->RangeMultiplier(4)
    ->Range(4 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_SmallInline(benchmark::State& state) {
  Run(state, std::string_view(g_body).substr(0, state.range(0)), 16 << 10,
      false, false);
}
void BM_SmallBeside(benchmark::State& state) {
  Run(state, std::string_view(g_body).substr(0, state.range(0)), 16 << 10, true,
      false);
}
BENCHMARK(BM_SmallInline)
    ->RangeMultiplier(4)
    ->Range(16 << 10, 4 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();
BENCHMARK(BM_SmallBeside)
    ->RangeMultiplier(4)
    ->Range(16 << 10, 4 << 20)
    ->Unit(benchmark::kMicrosecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc != 2) {
    std::fprintf(stderr, "usage: background_body_bench FILE [flags]\n");
    return 2;
  }
  std::ifstream in(argv[1], std::ios::binary);
  std::ostringstream all;
  all << in.rdbuf();
  g_body = all.str();
  if (g_body.empty()) {
    std::fprintf(stderr, "background_body_bench: %s is empty\n", argv[1]);
    return 1;
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Resolving 10,000 distinct names through a loopback dnsmasq: the
// de-duplication stage with its resolver, against a bare c-ares loop of the
// same number of sequential single queries on one channel.
//
// Runs as root: it moves itself into private network and mount namespaces
// first, so nothing reaches the machine's DNS server.

#include <ares.h>
#include <arpa/nameser.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/internal/logline/logline.h"
#include "app/internal/platform/dns/cares_resolver.h"
#include "app/internal/usecases/deduplication.h"
#include "testing/dns_servers.h"
#include "testing/private_network.h"

namespace vindle {
namespace {

constexpr int kNames = 10000;

std::vector<std::string>& Names() {
  static std::vector<std::string> names;
  return names;
}

// The same addresses under names of digits and dots that are no
// dotted-decimal literal ("010.0.0.1"): names like any other to the
// resolver, which c-ares alone would read as addresses.
std::vector<std::string>& NumericNames() {
  static std::vector<std::string> names;
  return names;
}

void OnAnswer(void* arg, int status, int, unsigned char*, int) {
  *static_cast<int*>(arg) = status;
}

// One ares_query of type A, waited for like the resolver waits.
int QueryOnce(ares_channel channel, const std::string& name) {
  int status = -1;
  ares_query(channel, name.c_str(), ns_c_in, ns_t_a, OnAnswer, &status);
  while (status == -1) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    int bits = ares_getsock(channel, socks, ARES_GETSOCK_MAXNUM);
    pollfd fds[ARES_GETSOCK_MAXNUM];
    nfds_t n = 0;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; ++i) {
      if (ARES_GETSOCK_READABLE(bits, i)) fds[n++] = {socks[i], POLLIN, 0};
    }
    timeval tv;
    int wait_ms = 5000;
    if (ares_timeout(channel, nullptr, &tv) != nullptr) {
      wait_ms = static_cast<int>(tv.tv_sec * 1000 + tv.tv_usec / 1000);
    }
    if (poll(fds, n, wait_ms) <= 0) {
      ares_process_fd(channel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    for (nfds_t i = 0; i < n; ++i) {
      if (fds[i].revents) ares_process_fd(channel, fds[i].fd, ARES_SOCKET_BAD);
    }
  }
  return status;
}

// One pass of the bare loop: a fresh channel, every name queried in turn.
// The number of failed queries, or -1 when no channel could be made.
int BareLoopFailures() {
  ares_channel channel;
  if (ares_init(&channel) != ARES_SUCCESS) return -1;
  int failures = 0;
  for (const std::string& name : Names()) {
    if (QueryOnce(channel, name) != ARES_SUCCESS) ++failures;
  }
  ares_destroy(channel);
  return failures;
}

void BM_BareCaresLoop(benchmark::State& state) {
  for (auto _ : state) {
    int failures = BareLoopFailures();
    if (failures < 0) {
      state.SkipWithError("ares_init failed");
      return;
    }
    if (failures > 0) state.SkipWithError("some queries failed");
  }
  state.SetItemsProcessed(state.iterations() * kNames);
}

void BM_DeleteDuplicatesXmppServers(benchmark::State& state) {
  std::vector<std::string> entries;
  for (const std::string& name : Names()) entries.push_back(name + ":c");
  int null_fd = open("/dev/null", O_WRONLY);
  Logger logger(null_fd);
  for (auto _ : state) {
    CaresResolver resolver;  // the system's configuration, as in the tool
    Result<std::vector<std::string>> kept =
        DeleteDuplicatesXmppServers(entries, resolver, logger);
    if (!kept.ok() || kept.value().size() != entries.size()) {
      state.SkipWithError("not every name was resolved");
    }
  }
  state.SetItemsProcessed(state.iterations() * kNames);
}

// CPU time of this process so far, in milliseconds.
double CpuMs() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The two above, alternated within each iteration so that both see the same
// load on the machine: bare_ms and stage_ms per pass, ratio = stage / bare.
void BM_StageAgainstBareLoop(benchmark::State& state) {
  std::vector<std::string> entries;
  for (const std::string& name : Names()) entries.push_back(name + ":c");
  int null_fd = open("/dev/null", O_WRONLY);
  Logger logger(null_fd);
  using Clock = std::chrono::steady_clock;
  Clock::duration bare{}, stage{};
  double bare_cpu = 0, stage_cpu = 0;  // this process only, in ms
  for (auto _ : state) {
    double c0 = CpuMs();
    auto t0 = Clock::now();
    int failures = BareLoopFailures();
    if (failures < 0) {
      state.SkipWithError("ares_init failed");
      return;
    }
    auto t1 = Clock::now();
    double c1 = CpuMs();
    CaresResolver resolver;
    Result<std::vector<std::string>> kept =
        DeleteDuplicatesXmppServers(entries, resolver, logger);
    auto t2 = Clock::now();
    double c2 = CpuMs();
    if (failures > 0 || !kept.ok() || kept.value().size() != entries.size()) {
      state.SkipWithError("not every name was resolved");
    }
    bare += t1 - t0;
    stage += t2 - t1;
    bare_cpu += c1 - c0;
    stage_cpu += c2 - c1;
  }
  auto ms = [&](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() /
           static_cast<double>(state.iterations());
  };
  state.counters["bare_ms"] = ms(bare);
  state.counters["stage_ms"] = ms(stage);
  state.counters["ratio"] = ms(stage) / ms(bare);
  const double n = static_cast<double>(state.iterations());
  state.counters["bare_cpu_ms"] = bare_cpu / n;
  state.counters["stage_cpu_ms"] = stage_cpu / n;
}

// Wall and CPU milliseconds of one pass of LookupIpv4 over `names` with a
// fresh CaresResolver; false when a lookup failed.
bool LookupPass(const std::vector<std::string>& names, double* wall_ms,
                double* cpu_ms) {
  CaresResolver resolver;
  const Deadline deadline(std::chrono::seconds(60));
  double c0 = CpuMs();
  auto t0 = std::chrono::steady_clock::now();
  bool all = true;
  for (const std::string& name : names) {
    if (!resolver.LookupIpv4(name, deadline).ok()) all = false;
  }
  *wall_ms += std::chrono::duration<double, std::milli>(
                  std::chrono::steady_clock::now() - t0)
                  .count();
  *cpu_ms += CpuMs() - c0;
  return all;
}

// Numeric names against ordinary ones through the same resolver, alternated
// within each iteration: ratio = numeric / ordinary.
void BM_NumericAgainstOrdinaryNames(benchmark::State& state) {
  double ordinary = 0, numeric = 0, ordinary_cpu = 0, numeric_cpu = 0;
  for (auto _ : state) {
    bool ok = LookupPass(Names(), &ordinary, &ordinary_cpu);
    ok = LookupPass(NumericNames(), &numeric, &numeric_cpu) && ok;
    if (!ok) state.SkipWithError("not every name was resolved");
  }
  const double n = static_cast<double>(state.iterations());
  state.counters["ordinary_ms"] = ordinary / n;
  state.counters["numeric_ms"] = numeric / n;
  state.counters["ratio"] = numeric / ordinary;
  state.counters["ordinary_cpu_ms"] = ordinary_cpu / n;
  state.counters["numeric_cpu_ms"] = numeric_cpu / n;
}

BENCHMARK(BM_BareCaresLoop)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_DeleteDuplicatesXmppServers)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_StageAgainstBareLoop)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);
BENCHMARK(BM_NumericAgainstOrdinaryNames)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->Iterations(5);

bool SetUpNetwork() {
  if (Status s = test::EnterPrivateNetwork(); !s.ok()) {
    std::fprintf(stderr, "%s\n", s.error().text().c_str());
    return false;
  }
  std::string hosts;
  for (int i = 0; i < kNames; ++i) {
    std::string name = "ms" + std::to_string(100000 + i) + ".bench.test";
    std::string address = "10." + std::to_string(i / 65536) + "." +
                          std::to_string(i / 256 % 256) + "." +
                          std::to_string(i % 256);
    hosts += address + " " + name + " 0" + address + "\n";
    Names().push_back(name);
    NumericNames().push_back("0" + address);
  }
  const std::pair<std::string, std::string> files[] = {
      {"/etc/resolv.conf", "nameserver 127.0.0.53\n"},
      {"/etc/hosts", "127.0.0.1 localhost\n"},
      {"/etc/nsswitch.conf", "hosts: files dns\n"},
  };
  for (const auto& [target, text] : files) {
    if (Status s = test::BindMount(test::WriteTempFile(text), target);
        !s.ok()) {
      std::fprintf(stderr, "%s\n", s.error().text().c_str());
      return false;
    }
  }
  static auto dns =
      test::Dnsmasq::Start("127.0.0.53", test::WriteTempFile(hosts));
  if (!dns.ok()) {
    std::fprintf(stderr, "%s\n", dns.error().text().c_str());
    return false;
  }
  return true;
}

}  // namespace
}  // namespace vindle

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (!vindle::SetUpNetwork()) return 1;
  ares_library_init(ARES_LIB_INIT_ALL);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Fuzzes the address de-duplication on server entries of any bytes (one
// entry per line of the input), with a fake resolver and a model as oracle:
//   - an entry that does not split into exactly two parts at ":" gets its
//     "invalid xmpp server format" warn line and no lookup;
//   - every other entry's host, and only its host, is looked up, in order;
//   - the result is exactly the set of entries that first brought an
//     address, each once; an empty result comes with the error.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/internal/logline/logline.h"
#include "app/internal/usecases/resolver.h"
#include "app/internal/usecases/deduplication.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Few distinct addresses, so entries often share them. A host starting with
// "!" (and the empty host) fails.
std::vector<vindle::Ipv4Address> FakeAddresses(const std::string& host) {
  uint32_t h = 2166136261u;
  for (unsigned char c : host) h = (h ^ c) * 16777619u;
  std::vector<vindle::Ipv4Address> out = {
      {10, 0, 0, static_cast<uint8_t>(h % 16)}};
  if (h & 0x100) out.push_back({10, 0, 0, static_cast<uint8_t>((h >> 9) % 16)});
  return out;
}

bool Fails(const std::string& host) { return host.empty() || host[0] == '!'; }

class FakeResolver : public vindle::Resolver {
 public:
  vindle::Result<std::vector<vindle::Ipv4Address>> LookupIpv4(
      const std::string& host, const vindle::Deadline&) override {
    hosts.push_back(host);
    if (Fails(host)) return vindle::Error("lookup " + host + ": no such host");
    return FakeAddresses(host);
  }
  std::vector<std::string> hosts;
};

size_t Count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1))
    ++n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> entries(1);
  for (size_t i = 0; i < size && entries.size() <= 64; ++i) {
    if (data[i] == '\n')
      entries.emplace_back();
    else
      entries.back().push_back(static_cast<char>(data[i]));
  }

  // The model.
  std::vector<std::string> hosts;
  std::map<vindle::Ipv4Address, std::string> first;
  size_t invalid = 0, failed = 0;
  for (const std::string& e : entries) {
    if (std::count(e.begin(), e.end(), ':') != 1) {
      ++invalid;
      continue;
    }
    std::string host = e.substr(0, e.find(':'));
    hosts.push_back(host);
    if (Fails(host)) {
      ++failed;
      continue;
    }
    for (const auto& a : FakeAddresses(host)) first.emplace(a, e);
  }
  std::set<std::string> want;
  for (const auto& [address, entry] : first) want.insert(entry);

  FakeResolver resolver;
  std::string log;
  vindle::Logger logger(
      -1, [] { return std::time_t{0}; },
      [&](int, const char* p, size_t n) -> long {
        log.append(p, n);
        return static_cast<long>(n);
      });
  vindle::Result<std::vector<std::string>> got =
      vindle::DeleteDuplicatesXmppServers(entries, resolver, logger);

  Check(resolver.hosts == hosts);
  Check(Count(log, "\n") == invalid + failed);
  Check(Count(log, "\"message\":\"invalid xmpp server format: ") == invalid);
  Check(Count(log, "\"message\":\"couldn't resolve ip address ") == failed);
  if (want.empty()) {
    Check(!got.ok() && got.error().text() == "couldn't resolve any ip address");
  } else {
    Check(got.ok());
    std::set<std::string> kept(got.value().begin(), got.value().end());
    Check(kept.size() == got.value().size());
    Check(kept == want);
  }
  return 0;
}

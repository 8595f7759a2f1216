// Fuzzes de-duplication on server entries of any bytes (entries
// separated by NUL bytes, so that an entry may hold a line feed), with a fake
// resolver and a model as oracle:
//   - an entry that does not split into exactly two parts at ":", or that
//     holds a carriage return or a line feed, gets its "invalid xmpp server
//     format" warn line and no lookup;
//   - every other entry's host, and only its host, is looked up, in order; a
//     failed lookup gets its "couldn't resolve ip address" warn line with the
//     resolver's error;
//   - those warn lines, in input order, are all that is logged;
//   - the result is the entries that first brought an address, in input
//     order, each text once; an empty result comes with the error.

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/base/error.h"
#include "app/internal/logline/logline.h"
#include "app/internal/usecases/deduplication.h"
#include "app/internal/usecases/resolver.h"
#include "testing/capturing_logger.h"
#include "testing/fake_resolver.h"

namespace {

void Check(bool ok) {
  if (!ok) std::abort();
}

// Few distinct addresses, so entries often share them. A host starting with
// "!" (and the empty host) fails.
std::vector<vindle::Ipv4Address> FakeAddresses(std::string_view host) {
  uint32_t h = 2166136261u;
  for (unsigned char c : host) h = (h ^ c) * 16777619u;
  std::vector<vindle::Ipv4Address> out = {
      {10, 0, 0, static_cast<uint8_t>(h % 16)}};
  if (h & 0x100) out.push_back({10, 0, 0, static_cast<uint8_t>((h >> 9) % 16)});
  return out;
}

bool Fails(std::string_view host) { return host.empty() || host[0] == '!'; }

vindle::Error FakeError(std::string_view host) {
  return vindle::Error("lookup " + std::string(host) + ": no such host");
}

// The entry rule: "host:clusterId" with exactly one ":", on one line.
bool ValidEntry(const std::string& e) {
  size_t colons = 0;
  for (char c : e) {
    if (c == ':') ++colons;
    if (c == '\r' || c == '\n') return false;
  }
  return colons == 1;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> entries(1);
  for (size_t i = 0; i < size && entries.size() <= 64; ++i) {
    if (data[i] == '\0')
      entries.emplace_back();
    else
      entries.back().push_back(static_cast<char>(data[i]));
  }

  // The model: the lookups, the warn lines (written through a logger of its
  // own) and the kept entries.
  std::vector<std::string> hosts;
  vindle::test::CapturingLogger want_log;
  std::set<vindle::Ipv4Address> seen;
  std::set<std::string> kept_texts;
  std::vector<std::string> want;
  for (const std::string& e : entries) {
    if (!ValidEntry(e)) {
      want_log.logger()
          .StartLine(vindle::LogLevel::kWarn)
          .Finish("invalid xmpp server format: " + e);
      continue;
    }
    std::string host = e.substr(0, e.find(':'));
    hosts.push_back(host);
    if (Fails(host)) {
      want_log.logger()
          .StartLine(vindle::LogLevel::kWarn)
          .AddError(FakeError(host))
          .Finish("couldn't resolve ip address " + host);
      continue;
    }
    bool brought = false;
    for (const auto& a : FakeAddresses(host)) brought |= seen.insert(a).second;
    if (brought && kept_texts.insert(e).second) want.push_back(e);
  }

  vindle::test::FakeResolver resolver;
  resolver.answer = [](std::string_view host)
      -> vindle::Result<std::vector<vindle::Ipv4Address>> {
    if (Fails(host)) return FakeError(host);
    return FakeAddresses(host);
  };
  vindle::test::CapturingLogger log;
  vindle::Result<std::vector<std::string>> got =
      vindle::DeleteDuplicatesXmppServers(entries, resolver, log.logger());

  Check(resolver.asked == hosts);
  Check(log.written() == want_log.written());
  if (want.empty()) {
    Check(!got.ok() && got.error().text() == "couldn't resolve any ip address");
  } else {
    Check(got.ok() && got.value() == want);
  }
  return 0;
}

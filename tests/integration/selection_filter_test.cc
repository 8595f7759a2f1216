// The selection filter lets the decoder drop clusters while it reads; what
// selection then chooses must be exactly what it chooses over the whole
// directory, failures included.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "app/internal/directory/decoder.h"
#include "app/internal/platform/regex/re2_pattern_engine.h"
#include "app/internal/usecases/selection.h"

namespace vindle {
namespace {

// What a decode and then a selection ended in, as one comparable text.
std::string Outcome(const Result<std::optional<ClustersSet>>& doc,
                    const Config& cfg, DomainPattern& pattern) {
  // Decode failures are prefixed "decode:" and selection failures "select:", so the expected text
  // shows which stage failed.
  if (!doc.ok()) return "decode: " + doc.error().text();
  // A document that decoded to null is selected over as an empty directory.
  const ClustersSet empty;
  Result<XmppServersList> chosen = CreateXmppServersList(
      cfg, doc.value().has_value() ? *doc.value() : empty, pattern);
  if (!chosen.ok()) return "select: " + chosen.error().text();
  // Reads like "entries: x:b ids: b"; with nothing chosen it is "entries: ids:".
  std::string out = "entries:";
  for (const std::string& e : chosen.value().xmpp_servers) out += " " + e;
  out += " ids:";
  for (const std::string& id : chosen.value().cluster_ids) out += " " + id;
  return out;
}

// Only the cluster IDs are set; every other setting keeps its NewConfig default.
Config ById(std::vector<std::string> ids) {
  Config cfg = NewConfig();
  cfg.orvel_cluster_ids = std::move(ids);
  return cfg;
}

Config ByPattern(std::string pattern) {
  Config cfg = NewConfig();
  cfg.bridge_domain_name = std::move(pattern);
  return cfg;
}

// Asks `f` about `c` as the decoder shows it a cluster.
bool Keeps(const ClusterFilter& f, const Cluster& c) {
  // The view carries only each server's friendly name and address, which is all the filter can
  // judge by.
  std::vector<MediaServerView> servers;
  for (const MediaServer& m : c.media_servers) {
    servers.push_back({m.friendly_name, m.server_address});
  }
  return f.Keep(ClusterView{c.id, servers});
}

struct FilterCase {
  const char* name;
  Config cfg;
  std::string body;
  // Spelled out so the unfiltered decode is checked against a fixed value, not only against the
  // filtered one.
  std::string want;  // the outcome over the whole directory, spelled out
};

TEST(SelectionFilterTest, FilteredDecodeChoosesWhatTheWholeDirectoryWould) {
  const std::string m =
      R"("mediaServers":[{"friendlyName":"x","serverAddress":"wss://bridge.test"}])";
  const std::string other =
      R"("mediaServers":[{"friendlyName":"o","serverAddress":"wss://other.test"}])";
  // In a repeated "id" or "mediaServers" key the later one counts; "CLUSTERS" replaces the earlier
  // list; a null element becomes a cluster with an empty ID and no servers, giving "ids: " with a
  // trailing blank. Type errors in dropped clusters still fail, and a truncated document reports
  // EOF over an earlier type error. A bad pattern fails only when the final document has media
  // servers to match.
  const FilterCase cases[] = {
      {"by id: later id replaces the earlier one", ById({"b"}),
       R"({"clusters":[{"id":"a",)" + m + R"(,"id":"b"}]})",
       "entries: x:b ids: b"},
      {"by pattern: later mediaServers replaces the earlier one",
       ByPattern("bridge"),
       R"({"clusters":[{"id":"a",)" + m + "," + other + "}]}", "entries: ids:"},
      {"by pattern: a matching later mediaServers counts", ByPattern("bridge"),
       R"({"clusters":[{"id":"a",)" + other + "," + m + "}]}",
       "entries: x:a ids: a"},
      {"later clusters key replaces what was kept", ById({"a", "b"}),
       R"({"clusters":[{"id":"a",)" + m + R"(}],"CLUSTERS":[{"id":"b"}]})",
       "entries: ids: b"},
      {"clusters null drops what was kept", ById({"a"}),
       R"({"clusters":[{"id":"a",)" + m + R"(}],"clusters":null})",
       "entries: ids:"},
      {"null element is an all-empty cluster", ById({""}),
       R"({"clusters":[null,{"id":"a",)" + m + "}]}", "entries: ids: "},
      {"first of duplicate ids", ById({"a"}),
       R"({"clusters":[{"id":"a",)" + m + R"(},{"id":"a",)" + other + "}]}",
       "entries: x:a ids: a"},
      {"configured order, repeats kept", ById({"b", "a", "b"}),
       R"({"clusters":[{"id":"a",)" + m + R"(},{"id":"b",)" + other + "}]}",
       "entries: o:b x:a o:b ids: b a b"},
      {"mismatch after a kept cluster", ById({"a"}),
       R"({"clusters":[{"id":"a",)" + m + R"(},{"id":7}]})",
       "decode: cannot unmarshal number into field clusters.id of type "
       "string"},
      {"mismatch in an unkept text", ById({"a"}),
       R"({"clusters":[{"id":"a",)" + m + R"(},{"id":"b","name":[]}]})",
       "decode: cannot unmarshal array into field clusters.name of type "
       "string"},
      {"syntax error after a kept cluster", ById({"a"}),
       R"({"clusters":[{"id":"a",)" + m + R"(},{"id":"b",}]})",
       "decode: invalid character '}' looking for beginning of object key "
       "string"},
      {"syntax error wins over an earlier mismatch", ByPattern("bridge"),
       R"({"clusters":[{"id":1},{"id":"a",)" + m + "}]",
       "decode: unexpected EOF"},
      {"invalid pattern, media servers in the final document", ByPattern("("),
       R"({"clusters":[{"id":"a",)" + m + "}]}",
       "select: couldn't find itself in the cluster err: error parsing "
       "regexp: missing closing ): `(`"},
      {"invalid pattern, media servers only in a replaced list", ByPattern("("),
       R"({"clusters":[{"id":"a",)" + m + R"(}],"clusters":[{"id":"b"}]})",
       "entries: ids:"},
      {"empty pattern keeps every cluster with media servers", ByPattern(""),
       R"({"clusters":[{"id":"a"},{"id":"b",)" + other + "}]}",
       "entries: o:b ids: b"},
  };
  for (const FilterCase& c : cases) {
    // A fresh engine per case, so no compiled pattern carries over.
    Re2PatternEngine engine;
    DomainPattern alone(engine);
    // Decodes without a filter and selects with its own pattern, giving the reference outcome.
    const std::string whole = Outcome(DecodeDirectory(c.body), c.cfg, alone);
    EXPECT_EQ(whole, c.want) << c.name;
    // As a run does: the filter and the selection share one pattern.
    DomainPattern shared(engine);
    // The filter is built over the same DomainPattern that the selection then uses.
    std::unique_ptr<ClusterFilter> filter = NewSelectionFilter(c.cfg, shared);
    // The filtered run must give the very same text, failures included.
    EXPECT_EQ(Outcome(DecodeDirectory(c.body, filter.get()), c.cfg, shared),
              whole)
        << c.name;
  }
}

TEST(SelectionFilterTest, KeepsOnlyWhatSelectionCouldChoose) {
  Re2PatternEngine engine;
  DomainPattern pattern(engine);
  Cluster matching;
  matching.id = "a";
  matching.media_servers.resize(2);
  // Only the second server matches, which is enough to keep the cluster.
  matching.media_servers[1].server_address = "wss://bridge.test";
  Cluster other;
  other.id = "b";
  other.media_servers.resize(1);
  other.media_servers[0].server_address = "wss://elsewhere.test";

  const Config by_pattern = ByPattern(R"(bridge\.test)");
  std::unique_ptr<ClusterFilter> f = NewSelectionFilter(by_pattern, pattern);
  ASSERT_NE(f, nullptr);
  EXPECT_TRUE(Keeps(*f, matching));
  EXPECT_FALSE(Keeps(*f, other));
  // A cluster without media servers has nothing to match and is dropped by pattern.
  EXPECT_FALSE(Keeps(*f, Cluster{}));

  // The empty ID matches the default Cluster, which is kept by ID even without media servers.
  const Config by_id = ById({"b", ""});
  f = NewSelectionFilter(by_id, pattern);
  ASSERT_NE(f, nullptr);
  EXPECT_FALSE(Keeps(*f, matching));
  EXPECT_TRUE(Keeps(*f, other));
  EXPECT_TRUE(Keeps(*f, Cluster{}));

  // A pattern that does not compile keeps everything: no filter at all.
  EXPECT_EQ(NewSelectionFilter(ByPattern("a("), pattern), nullptr);
}

}  // namespace
}  // namespace vindle

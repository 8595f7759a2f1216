/*
 * Checks the directory decoder against tables of JSON bodies, each paired with the expected
 * result: a document, no document (top-level null), or an error text. Every case runs two ways.
 * One passes the whole body to DecodeDirectory. The other feeds a DirectoryDecoder in pieces,
 * often one byte at a time, and then calls Finish with the stream's final status. Both ways must
 * agree. Later tests cover the ClusterFilter path through the recording FnFilter, the boolean Feed
 * returns to say reading may stop, the read error passed to Finish, and the size limits of
 * DecodeLimits. Results are compared through test::Render, so expected and actual values print as
 * strings on failure.
 */
#include "app/internal/directory/decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "testing/directory_records.h"
#include "testing/directory_text.h"

namespace vindle {
namespace {

using test::Render;

using test::Server;

// A cluster record, in this file's short form.
Cluster Clu(std::string id, std::vector<MediaServer> servers = {},
            std::string name = "", std::string type = "") {
  // The parameters run id, servers, name, type, so most cases can drop the rarely set name and
  // type.
  return test::MakeCluster(std::move(id), std::move(servers), std::move(name),
                           std::move(type));
}

using Want = Result<std::optional<ClustersSet>>;

// A successful decode holding a document. With no argument the document has no clusters, which
// differs from NoDoc.
Want Doc(std::vector<Cluster> clusters = {}) {
  ClustersSet s;
  s.clusters = std::move(clusters);
  return std::optional<ClustersSet>(std::move(s));
}
// A successful decode with no document, which is what a top-level null gives.
Want NoDoc() { return std::optional<ClustersSet>(); }
// A failed decode; only the error text is compared, through Render.
Want Err(const char* text) { return Error(text); }

// An object whose member "x" holds levels - 1 nested arrays, so the deepest point is `levels`
// containers down. For example, Nest(3) gives {"x":[[]]}. The argument must be at least 1.
std::string Nest(size_t levels) {
  return "{\"x\":" + std::string(levels - 1, '[') +
         std::string(levels - 1, ']') + "}";
}

// One table row: name labels the SCOPED_TRACE, body is the input, want is the expected result.
struct Case {
  const char* name;
  std::string body;
  Want want;
};

// Rows are grouped into documents that decode, bodies cut off early, kind mismatches naming the
// dotted field path, and a syntax error that outranks an earlier mismatch.
std::vector<Case> Cases() {
  // U+FFFD, the replacement character, in UTF-8. Rows below expect it for each lone surrogate and
  // each invalid byte.
  const std::string fffd = "\xEF\xBF\xBD";
  return {
      // Documents.
      {"empty object", "{}", Doc()},
      {"null clusters", R"({"clusters":null})", Doc()},
      {"one empty cluster", R"({"clusters":[{}]})", Doc({Clu("")})},
      {"full document",
       R"( {"clusters":[{"id":"a","name":"n","type":"t","mediaServers":[)"
       R"({"mediaBridgesRestPaths":["/p1","/p2"],"friendlyName":"x",)"
       R"("serverAddress":"wss://x","state":"up"}]},{"id":"b"}]})",
       Doc({Clu("a", {Server("x", "wss://x", "up", {"/p1", "/p2"})}, "n", "t"),
            Clu("b")})},
      {"keys in other letter case",
       R"({"Clusters":[{"ID":"a","NAME":"n","Type":"t","MediaServers":[)"
       R"({"FriendlyName":"f","SERVERADDRESS":"s","sTaTe":"u",)"
       R"("mediabridgesrestpaths":["p"]}]}]})",
       Doc({Clu("a", {Server("f", "s", "u", {"p"})}, "n", "t")})},
      {"long s folds onto s, dotted capital I folds onto nothing",
       "{\"clu\xC5\xBFters\":[{\"\xC4\xB0"
       "d\":\"a\",\"id\":\"b\"}]}",
       Doc({Clu("b")})},
      {"escaped key", R"({"\u0063lusters":[{"\u0069d":"a"}]})",
       Doc({Clu("a")})},
      {"unknown members at every level, of every kind",
       R"({"x":{"a":[1,true,null,{"b":"c"}],"clusters":5},"clusters":[)"
       R"({"y":-1.5e+300,"mediaServers":[{"z":[[{}],"\u00e9"],)"
       R"("friendlyName":"f","w":123456789012345678901234567890e999}],)"
       R"("id":"a","v":false}],"u":"\ud800"})",
       Doc({Clu("a", {Server("f")})})},
      {"repeated keys: later text and list win, elements start empty",
       R"({"clusters":[{"id":"a","id":"b","name":"n"}],)"
       R"("clusters":[{"id":"c","mediaServers":[{"state":"s"}],)"
       R"("mediaServers":[{"friendlyName":"f"}]}]})",
       Doc({Clu("c", {Server("f")})})},
      {"null keeps a text, empties a list, makes an empty element",
       R"({"clusters":[null,{"id":"a","id":null,"mediaServers":[null,)"
       R"({"mediaBridgesRestPaths":["p",null]}]},)"
       R"({"mediaServers":[{}],"mediaServers":null}]})",
       Doc({Clu(""), Clu("a", {Server(""), Server("", "", "", {"p", ""})}),
            Clu("")})},
      {"escapes",
       R"({"clusters":[{"id":"\"\\\/\b\f\n\r\t\u0041\u00e9\u20ac"}]})",
       Doc({Clu("\"\\/\b\f\n\r\tA\xC3\xA9\xE2\x82\xAC")})},
      {"surrogates",
       R"({"clusters":[{"id":"\ud83d\ude00|\ud800x|\udc00|\ud800\ud800\udc00|)"
       R"(\ud800\n|\ud800\u0041|\ud800"}]})",
       Doc({Clu("\xF0\x9F\x98\x80|" + fffd + "x|" + fffd + "|" + fffd +
                "\xF0\x90\x80\x80|" + fffd + "\n|" + fffd + "A|" + fffd)})},
      {"invalid UTF-8 in a name",
       "{\"clusters\":[{\"mediaServers\":[{\"friendlyName\":"
       "\"a\xFF"
       "b\xE2\x82"
       "c\xC0\xAF|\xED\xA0\x80|\xF0\x9F\x98\x80|"
       "\xF4\x90\x80\x80|\xE2\x82\"}]}]}",
       Doc({Clu("", {Server("a" + fffd + "b" + fffd + fffd + "c" + fffd + fffd +
                            "|" + fffd + fffd + fffd + "|\xF0\x9F\x98\x80|" +
                            fffd + fffd + fffd + fffd + "|" + fffd + fffd)})})},
      {"10000 levels", Nest(10000), Doc()},
      {"only the first value counts", R"({"clusters":[{"id":"a"}]} {"x" 1)",
       Doc({Clu("a")})},
      {"garbage after the value", "{}\x01garbage", Doc()},
      {"null", "null", NoDoc()},
      {"null with trailing text", " null,", NoDoc()},

      // Stream ends.
      {"empty body", "", Err("EOF")},
      {"only whitespace", " \t\r\n ", Err("EOF")},
      {"cut inside an object", R"({"clusters":[{"id":"a"})",
       Err("unexpected EOF")},
      {"cut inside a string", R"({"clusters":[{"id":"ab)",
       Err("unexpected EOF")},
      {"cut inside an escape", R"({"clusters":[{"id":"\u00)",
       Err("unexpected EOF")},
      {"cut inside a literal", "nul", Err("unexpected EOF")},
      {"cut after a minus", "-", Err("unexpected EOF")},
      {"cut after a decimal point", "1.", Err("unexpected EOF")},

      // Type mismatches.
      {"number id", R"({"clusters":[{"id":7,"name":"n"}]})",
       Err("cannot unmarshal number into field clusters.id of type string")},
      {"array body", "[]",
       Err("cannot unmarshal array into value of type ClustersSet")},
      {"string body", R"("x")",
       Err("cannot unmarshal string into value of type ClustersSet")},
      {"bool body", "true",
       Err("cannot unmarshal bool into value of type ClustersSet")},
      {"number body ends at its first non-digit", "01",
       Err("cannot unmarshal number into value of type ClustersSet")},
      {"object for a list", R"({"clusters":{}})",
       Err("cannot unmarshal object into field clusters of type []Cluster")},
      {"string for a record", R"({"clusters":["x"]})",
       Err("cannot unmarshal string into field clusters of type Cluster")},
      {"object for a nested list", R"({"clusters":[{"mediaServers":{}}]})",
       Err("cannot unmarshal object into field clusters.mediaServers of type "
           "[]MediaServer")},
      {"array for a text", R"({"clusters":[{"mediaServers":[{"state":[]}]}]})",
       Err("cannot unmarshal array into field clusters.mediaServers.state of "
           "type string")},
      {"number in a list of texts",
       R"({"clusters":[{"mediaServers":[{"mediaBridgesRestPaths":["a",1]}]}]})",
       Err("cannot unmarshal number into field "
           "clusters.mediaServers.mediaBridgesRestPaths of type string")},
      {"first mismatch in document order wins",
       R"({"clusters":[{"name":true,"id":1}],"clusters":"s"})",
       Err("cannot unmarshal bool into field clusters.name of type string")},
      {"mismatch found under a case-folded key", R"({"CLUSTERS":[{"Id":1}]})",
       Err("cannot unmarshal number into field clusters.id of type string")},

      // A syntax error wins over any mismatch, with the scanner's text
      // (the texts themselves: json/scanner_syntax_errors_test.cc).
      {"syntax error after a mismatch", R"({"clusters":[{"id":1}],x})",
       Err("invalid character 'x' looking for beginning of object key "
           "string")},
  };
}

// Every body must give the same result whole and fed one byte at a time.
TEST(DirectoryDecoderTest, Table) {
  // Each row is checked whole and again byte by byte. A row passes only if the decoder gives the
  // same result however the body is split.
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // Render turns both results into strings, so a failure shows each side readably.
    EXPECT_EQ(Render(DecodeDirectory(c.body)), Render(c.want));

    // A fresh decoder for each row, so no state carries over from the whole-body decode.
    DirectoryDecoder d;
    // Feed's return value is ignored here, so bytes keep arriving after the value is done or after
    // an error. The decoder must take them without changing its result.
    for (char b : c.body) d.Feed(std::string_view(&b, 1));
    // Status() is an OK status, meaning the stream ended cleanly; a cut-short body must then still
    // give "unexpected EOF".
    EXPECT_EQ(Render(d.Finish(Status())), Render(c.want)) << "byte by byte";
  }
}

// The stream's own failure wins only while the value is unfinished.
TEST(DirectoryDecoderTest, ReadErrors) {
  // The read failure handed to Finish for every row.
  const Error cut("gzip: invalid checksum");
  struct {
    const char* body;
    Want want;
  } cases[] = {
      {"", Err("gzip: invalid checksum")},
      {"  ", Err("gzip: invalid checksum")},
      {R"({"clusters":[)", Err("gzip: invalid checksum")},
      {"12", Err("gzip: invalid checksum")},  // more digits might follow
      {R"({"clusters":[{"id":"a"}]})", Doc({Clu("a")})},
      {"null", NoDoc()},
      {R"({"clusters":[{"id":1}]})",
       Err("cannot unmarshal number into field clusters.id of type string")},
      {R"({"clusters":[{"id":1}]}x)",
       Err("cannot unmarshal number into field clusters.id of type string")},
      {R"({"clusters":[x)",
       Err("invalid character 'x' looking for beginning of value")},
  };
  // Each body goes in one Feed before Finish(cut). The read error is expected only where the value
  // is still unfinished: empty or blank input, an open array, or a bare number that more digits
  // could extend.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    DirectoryDecoder d;
    // When the value was already whole, its own result stands: a document, none, or a mismatch
    // even with junk after it. A syntax error inside an unfinished value also beats the read
    // error.
    d.Feed(c.body);
    // The result is compared as rendered text, the same way as in the table.
    EXPECT_EQ(Render(d.Finish(cut)), Render(c.want));
  }
}

// Feed says when the caller may stop reading: once the first value is whole
// or a syntax error was met, and not before.
TEST(DirectoryDecoderTest, FeedTellsWhenDone) {
  // The value spans three Feeds. Only the one that closes the outer object returns true, and later
  // input is ignored.
  DirectoryDecoder d;
  EXPECT_FALSE(d.Feed(" {\"clusters\":[{\"id\":\"a\"}"));
  EXPECT_FALSE(d.Feed("]"));
  EXPECT_TRUE(d.Feed("} trailing"));
  // After completion, Feed keeps returning true, and even an unbalanced brace after the value does
  // not change the result.
  EXPECT_TRUE(d.Feed("{ not examined"));
  EXPECT_EQ(Render(d.Finish(Status())), Render(Doc({Clu("a")})));

  DirectoryDecoder top_number;
  // A top-level number ends only at a non-digit, so "12" leaves the value open until the space
  // arrives.
  EXPECT_FALSE(top_number.Feed("12"));  // "123" is still possible
  EXPECT_TRUE(top_number.Feed(" "));

  DirectoryDecoder bad;
  // A syntax error also ends reading at once; Finish then reports the scanner's text for it.
  EXPECT_TRUE(bad.Feed("{]"));
  EXPECT_EQ(Render(bad.Finish(Status())),
            Render(Err("invalid character ']' looking for beginning of object "
                       "key string")));
}

// A long text cut into many small chunks, with escapes and multi-byte
// characters falling across the cuts.
TEST(DirectoryDecoderTest, LongTextAcrossManyChunks) {
  std::string text, want;
  for (int i = 0; text.size() < (1 << 20); ++i) {
    // The counter makes the steps differ in length as digits are added, so the 7-byte cuts below
    // land at shifting offsets within escapes and characters.
    text += "ab\\u00e9\xE2\x82\xAC" + std::to_string(i);
    want += "ab\xC3\xA9\xE2\x82\xAC" + std::to_string(i);
  }
  std::string body = R"({"clusters":[{"id":")" + text + R"("}]})";
  DirectoryDecoder d;
  // Seven-byte slices; substr clips the last one to whatever remains.
  for (size_t i = 0; i < body.size(); i += 7) {
    d.Feed(std::string_view(body).substr(i, 7));
  }
  auto r = d.Finish(Status());
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r.value().has_value());
  ASSERT_EQ(r.value()->clusters.size(), 1u);
  // EXPECT_TRUE with == keeps a failure from printing both megabyte texts.
  EXPECT_TRUE(r.value()->clusters[0].id == want);
}

// Keeps the clusters that `keep` says yes to, and notes what it was shown.
class FnFilter : public ClusterFilter {
 public:
  // keep_ decides on a Cluster built from what the view shows.
  explicit FnFilter(std::function<bool(const Cluster&)> keep)
      : keep_(std::move(keep)) {}
  // Copies the view into seen_ before deciding. The copy keeps only the id and each server's
  // friendly name and address, the fields the view offers. Copying also means the record stays
  // valid after the chunk the view pointed into is gone.
  bool Keep(const ClusterView& view) const override {
    Cluster& c = seen_.emplace_back();
    c.id = view.id;
    for (const MediaServerView& m : view.media_servers) {
      c.media_servers.push_back(
          Server(std::string(m.friendly_name), std::string(m.server_address)));
    }
    // The decision is made on the copy, so predicates can use ordinary Cluster fields.
    return keep_(c);
  }
  // Mutable because Keep is const. Holds one entry per call, in call order, and later tests
  // compare these entries directly.
  mutable std::vector<Cluster> seen_;

 private:
  std::function<bool(const Cluster&)> keep_;
};

// Exact match on the id.
bool IdIs(const Cluster& c, const char* id) { return c.id == id; }

bool HasAddress(const Cluster& c, const std::string& part) {
  for (const MediaServer& m : c.media_servers) {
    if (m.server_address.find(part) != std::string::npos) return true;
  }
  return false;
}

// A filter decides on whole clusters, and the document's other rules keep
// holding on the filtered path.
TEST(DirectoryDecoderTest, Filter) {
  // Predicates for the rows below. Each row checks that the filter sees the final value of each
  // field after repeated keys and nulls are applied.
  auto id_a = [](const Cluster& c) { return IdIs(c, "a"); };
  auto id_a_or_b = [](const Cluster& c) {
    return IdIs(c, "a") || IdIs(c, "b");
  };
  auto address_keep = [](const Cluster& c) { return HasAddress(c, "keep"); };
  auto empty_id = [](const Cluster& c) { return c.id.empty(); };
  // Keeps everything, so the kept clusters show which fields the filtered path stores: only the id
  // and the servers' names and addresses.
  auto all = [](const Cluster&) { return true; };
  struct {
    const char* name;
    std::string body;
    std::function<bool(const Cluster&)> keep;
    Want want;
  } cases[] = {
      {"later id decides", R"({"clusters":[{"id":"x","id":"a"}]})", id_a,
       Doc({Clu("a")})},
      {"earlier id does not decide", R"({"clusters":[{"id":"a","id":"x"}]})",
       id_a, Doc()},
      {"id null keeps the earlier id", R"({"clusters":[{"id":"a","id":null}]})",
       id_a, Doc({Clu("a")})},
      {"later mediaServers decide",
       R"({"clusters":[{"id":"a","mediaServers":[{"serverAddress":"drop"}],)"
       R"("mediaServers":[{"serverAddress":"keep","friendlyName":"f"}]}]})",
       address_keep, Doc({Clu("a", {Server("f", "keep")})})},
      {"earlier mediaServers do not decide",
       R"({"clusters":[{"id":"a","mediaServers":[{"serverAddress":"keep"}],)"
       R"("mediaServers":[{"serverAddress":"drop"}]}]})",
       address_keep, Doc()},
      {"mediaServers null empties them",
       R"({"clusters":[{"mediaServers":[{"serverAddress":"keep"}],)"
       R"("MediaServers":null}]})",
       address_keep, Doc()},
      {"later clusters key drops what was kept",
       R"({"clusters":[{"id":"a"}],"CLUSTERS":[{"id":"b"}]})", id_a_or_b,
       Doc({Clu("b")})},
      {"clusters null drops what was kept",
       R"({"clusters":[{"id":"a"}],"clusters":null})", id_a_or_b, Doc()},
      {"null element is an all-empty cluster",
       R"({"clusters":[{"id":"a"},null,{}]})", empty_id,
       Doc({Clu(""), Clu("")})},
      {"null media server is an all-empty server",
       R"({"clusters":[{"id":"a","mediaServers":[null,{"friendlyName":"f"}]}]})",
       id_a, Doc({Clu("a", {Server(""), Server("f")})})},
      {"duplicate ids: both kept, in document order",
       R"({"clusters":[{"id":"a","mediaServers":[{"friendlyName":"first"}]},)"
       R"({"id":"b"},{"id":"a","mediaServers":[{"friendlyName":"second"}]}]})",
       id_a, Doc({Clu("a", {Server("first")}), Clu("a", {Server("second")})})},
      {"kept clusters hold only what selection reads",
       R"({"clusters":[{"id":"a","name":"n","type":"t","mediaServers":[)"
       R"({"friendlyName":"f","serverAddress":"s","state":"up",)"
       R"("mediaBridgesRestPaths":["/p"]}]}]})",
       all, Doc({Clu("a", {Server("f", "s")})})},
      {"texts of recycled servers do not leak into the next cluster",
       R"({"clusters":[{"mediaServers":[{"friendlyName":"f1",)"
       R"("serverAddress":"s1"},{"friendlyName":"f2"}]},)"
       R"({"mediaServers":[{"serverAddress":"keep"},{},{}]}]})",
       address_keep,
       Doc({Clu("", {Server("", "keep"), Server(""), Server("")})})},
      {"mismatch after a kept cluster",
       R"({"clusters":[{"id":"a"},{"id":"b","name":5}]})", id_a,
       Err("cannot unmarshal number into field clusters.name of type string")},
      {"mismatch in a text that is not stored",
       R"({"clusters":[{"mediaServers":[{"state":{}}]}]})", id_a,
       Err("cannot unmarshal object into field clusters.mediaServers.state "
           "of type string")},
      {"mismatch in a list that is not stored",
       R"({"clusters":[{"mediaServers":[{"mediaBridgesRestPaths":["/p",[]]}]}]})",
       id_a,
       Err("cannot unmarshal array into field "
           "clusters.mediaServers.mediaBridgesRestPaths of type string")},
      {"syntax error after a kept cluster",
       R"({"clusters":[{"id":"a"}],"x":[1 2]})", id_a,
       Err("invalid character '2' after array element")},
      {"syntax error beats a mismatch in a cluster not kept",
       R"({"clusters":[{"id":"x","type":[]},{"id":"a"}],})", id_a,
       Err("invalid character '}' looking for beginning of object key "
           "string")},
      {"a skipped text is still checked",
       "{\"clusters\":[{\"name\":\"a\x01\"}]}", all,
       Err("invalid character '\\x01' in string literal")},
      {"null document", "null", all, NoDoc()},
      {"texts that need decoding are copied, in a media server too",
       "{\"clusters\":[{\"id\":\"a\\u00e9\",\"mediaServers\":[{"
       "\"friendlyName\":"
       "\"f\\u0031\",\"serverAddress\":\"\\ud83d\\ude00 keep\"},"
       "{\"friendlyName\":\"bad \xFF\"},null]}]}",
       address_keep,
       Doc({Clu("a\xC3\xA9", {Server("f1", "\xF0\x9F\x98\x80 keep"),
                              Server("bad \xEF\xBF\xBD"), Server("")})})},
  };
  // As in Table, every row runs whole and byte by byte, with its own FnFilter for each run so the
  // recorded views do not mix.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FnFilter whole(c.keep);
    // DecodeDirectory takes the filter as its second argument; a null filter means the unfiltered
    // path.
    EXPECT_EQ(Render(DecodeDirectory(c.body, &whole)), Render(c.want));

    FnFilter bytes(c.keep);
    DirectoryDecoder d(&bytes);
    for (char b : c.body) d.Feed(std::string_view(&b, 1));
    // The byte-by-byte run must match the whole-body result.
    EXPECT_EQ(Render(d.Finish(Status())), Render(c.want)) << "byte by byte";
  }
}

// The filter is asked once per cluster, when the cluster is complete, and
// sees the id and the media servers' names and addresses only.
TEST(DirectoryDecoderTest, FilterSeesCompleteClusters) {
  // Rejects every cluster, so the result is an empty document, and seen_ records exactly what was
  // shown.
  FnFilter filter([](const Cluster&) { return false; });
  auto r = DecodeDirectory(
      R"({"clusters":[{"mediaServers":[{"friendlyName":"f","state":"s",)"
      R"("serverAddress":"a"}],"id":"x","name":"n","id":"y"},null],)"
      R"("clusters":[{"id":"z"}]})",
      &filter);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(Render(r), Render(Doc()));
  // Three calls: the first cluster, the null element, and the one cluster under the repeated
  // "clusters" key. The first call sees the later id "y" and no name or state.
  ASSERT_EQ(filter.seen_.size(), 3u);
  EXPECT_EQ(filter.seen_[0], Clu("y", {Server("f", "a")}));
  EXPECT_EQ(filter.seen_[1], Clu(""));
  EXPECT_EQ(filter.seen_[2], Clu("z"));
}

// The filter sees views of the chunk in hand, and copies of what an earlier
// chunk held: wherever the body is cut, it sees the same texts and the kept
// clusters hold them.
TEST(DirectoryDecoderTest, FilterSeesTheSameTextsWhereverTheBodyIsCut) {
  // Includes two-byte é characters and one server worth keeping. Cuts falling inside these texts
  // test that views and copies join up across chunks.
  const std::string body =
      R"({"clusters":[{"id":"first","mediaServers":[{"friendlyName":"f1",)"
      R"("serverAddress":"wss://keep.example","state":"up"},)"
      R"({"serverAddress":"sé2","friendlyName":"café"}],)"
      R"("name":"n","id":"a"},{"id":"b","mediaServers":[)"
      R"({"serverAddress":"drop"}]}]})";
  // Only cluster "a" is kept: its id is the later one, and only the name and address of each
  // server remain.
  const Want want =
      Doc({Clu("a", {Server("f1", "wss://keep.example"), Server("caf\xC3\xA9",
                                                                "s\xC3\xA9"
                                                                "2")})});
  auto keep = [](const Cluster& c) { return HasAddress(c, "keep"); };
  FnFilter whole(keep);
  // The whole-body decode also fills whole.seen_, the reference for every split below.
  ASSERT_EQ(Render(DecodeDirectory(body, &whole)), Render(want));
  // Each piece is read into the same buffer, as from a socket, and the
  // buffer is scribbled over once the decoder has had it.
  std::string buffer(body.size(), '\0');
  // Each piece goes through one shared buffer, which is overwritten with '#' after Feed returns.
  // Any view the decoder kept past its Feed would then read '#' and fail the comparison.
  auto feed = [&](DirectoryDecoder& d, std::string_view piece) {
    piece.copy(buffer.data(), piece.size());
    d.Feed(std::string_view(buffer.data(), piece.size()));
    buffer.assign(buffer.size(), '#');
  };
  // Every first cut point, with the second cut every 9 bytes after it. When second equals the body
  // size, the third piece is empty and is still fed.
  for (size_t cut = 1; cut < body.size(); ++cut) {
    for (size_t second = cut + 1; second <= body.size(); second += 9) {
      FnFilter filter(keep);
      DirectoryDecoder d(&filter);
      std::string_view b(body);
      feed(d, b.substr(0, cut));
      feed(d, b.substr(cut, second - cut));
      feed(d, b.substr(second));
      // ASSERT stops at the first bad split so the message names its two cut points.
      ASSERT_EQ(Render(d.Finish(Status())), Render(want))
          << "cut at " << cut << " and " << second;
      // The filter must have been shown the same texts, in the same order, under every split.
      ASSERT_EQ(filter.seen_, whole.seen_)
          << "cut at " << cut << " and " << second;
    }
  }
}

// Every field and list element against a value of every JSON kind: the
// kinds a field takes bind, any other is a mismatch that names the field.
// With a filter (which only checks the texts it does not store) the same.
TEST(DirectoryDecoderTest, EveryFieldAgainstEveryKind) {
  using Wrap = std::function<std::string(const std::string&)>;
  // Returns a function that places a value between `before` and `after`, putting one JSON value at
  // a chosen field's position in an otherwise valid body.
  auto at = [](std::string before, std::string after) -> Wrap {
    return [before, after](const std::string& v) { return before + v + after; };
  };
  // Opens a body down to the inside of one media server object.
  const std::string server = R"({"clusters":[{"mediaServers":[{)";
  struct {
    const char* name;
    Wrap wrap;
    // Dotted path used in the expected message; empty selects the "into value" wording.
    const char* path;  // "" for the document itself
    // Type name as the error text spells it, with [] for lists.
    const char* type;
  } fields[] = {
      {"document", at("", ""), "", "ClustersSet"},
      {"clusters", at(R"({"clusters":)", "}"), "clusters", "[]Cluster"},
      {"cluster", at(R"({"clusters":[)", "]}"), "clusters", "Cluster"},
      {"id", at(R"({"clusters":[{"id":)", "}]}"), "clusters.id", "string"},
      {"name", at(R"({"clusters":[{"name":)", "}]}"), "clusters.name",
       "string"},
      {"type", at(R"({"clusters":[{"type":)", "}]}"), "clusters.type",
       "string"},
      {"mediaServers", at(R"({"clusters":[{"mediaServers":)", "}]}"),
       "clusters.mediaServers", "[]MediaServer"},
      {"media server", at(R"({"clusters":[{"mediaServers":[)", "]}]}"),
       "clusters.mediaServers", "MediaServer"},
      {"friendlyName", at(server + R"("friendlyName":)", "}]}]}"),
       "clusters.mediaServers.friendlyName", "string"},
      {"serverAddress", at(server + R"("serverAddress":)", "}]}]}"),
       "clusters.mediaServers.serverAddress", "string"},
      {"state", at(server + R"("state":)", "}]}]}"),
       "clusters.mediaServers.state", "string"},
      {"mediaBridgesRestPaths",
       at(server + R"("mediaBridgesRestPaths":)", "}]}]}"),
       "clusters.mediaServers.mediaBridgesRestPaths", "[]string"},
      {"REST path", at(server + R"("mediaBridgesRestPaths":[)", "]}]}]}"),
       "clusters.mediaServers.mediaBridgesRestPaths", "string"},
  };
  // A container of the wrong kind is skipped whole: what it holds would be
  // a mismatch of its own, were it bound.
  struct {
    // The JSON kind as named in the error text.
    const char* kind;
    // A value of that kind. The object and array versions hold members that would mismatch if
    // bound, showing that a wrong-kind container is skipped whole.
    const char* value;     // as a wrong kind
    // The form used when the field takes this kind. Number and bool are left empty because no
    // field takes them.
    const char* accepted;  // as the right kind
  } kinds[] = {{"string", R"("s")", R"("s")"},
               {"number", "-1.5e3", ""},
               {"bool", "false", ""},
               {"object", R"({"id":1})", "{}"},
               {"array", "[1,{}]", "[]"}};
  // Runs every body through the filtered path as well.
  FnFilter keep_all([](const Cluster&) { return true; });
  for (const auto& f : fields) {
    const std::string type = f.type;
    // The kind a field binds, worked out from its type text: "string" takes strings, a leading '['
    // takes arrays, and anything else takes objects.
    const char* takes = type == "string" ? "string"
                        : type[0] == '[' ? "array"
                                         : "object";
    for (const auto& k : kinds) {
      SCOPED_TRACE(std::string(f.name) + " <- " + k.kind);
      // Only a taken kind uses the accepted form, so an empty `accepted` is never wrapped.
      const bool taken = std::string(k.kind) == takes;
      const std::string body = f.wrap(taken ? k.accepted : k.value);
      std::string want;
      // Builds the expected mismatch text. For example, "number" into id gives "cannot unmarshal
      // number into field clusters.id of type string".
      if (!taken) {
        want =
            Render(Err((std::string("cannot unmarshal ") + k.kind + " into " +
                        (f.path[0] ? std::string("field ") + f.path
                                   : std::string("value")) +
                        " of type " + f.type)
                           .c_str()));
      }
      const std::string got = Render(DecodeDirectory(body));
      const std::string filtered = Render(DecodeDirectory(body, &keep_all));
      // For a taken kind only success is required, checked as the rendering not starting with
      // "error".
      if (want.empty()) {
        EXPECT_EQ(got.rfind("error", 0), std::string::npos) << got;
        EXPECT_EQ(filtered.rfind("error", 0), std::string::npos) << filtered;
      } else {
        EXPECT_EQ(got, want);
        EXPECT_EQ(filtered, want) << "filtered";
      }
    }
    // null is taken by every field: the document alone becomes "none".
    SCOPED_TRACE(std::string(f.name) + " <- null");
    // Null binds at every position, so no field reports a mismatch for it.
    EXPECT_EQ(Render(DecodeDirectory(f.wrap("null"))).rfind("error", 0),
              std::string::npos);
  }
}

// Whatever the body holds, the decode stops at its one limit, what it
// holds: the records, and the text being decoded for them, which may take
// no more than the records leave. What is only checked is never held or
// counted. The same in any chunking, and the decoder asks for no more bytes
// once the limit is passed.
TEST(DirectoryDecoderTest, Limits) {
  // Limits are given in these sizes. Each record costs sizeof its type, each stored text its
  // decoded byte count, and each REST path list element also a std::string.
  constexpr size_t kCluster = sizeof(Cluster);
  constexpr size_t kServer = sizeof(MediaServer);
  constexpr size_t kText = sizeof(std::string);
  const std::string fffd = "\xEF\xBF\xBD";
  // Keeps only clusters with id "a", so other clusters go through the not-kept path.
  const FnFilter keep_a([](const Cluster& c) { return IdIs(c, "a"); });
  // n clusters with id "b", each holding one server with an eight-byte name, each followed by a
  // comma so a final cluster can follow.
  auto unchosen = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      out += R"({"id":"b","mediaServers":[{"friendlyName":"bbbbbbbb"}]},)";
    }
    return out;
  };
  // The expected error, naming the limit in bytes.
  auto too_large = [](size_t held) {
    return Error("decoded directory larger than " + std::to_string(held) +
                 " bytes");
  };
  // A row also carries the limit and an optional filter; a null filter means the unfiltered path.
  struct Row {
    const char* name;
    std::string body;
    DecodeLimits limits;
    const ClusterFilter* filter;
    Want want;
  };
  // A cluster and eight bytes of text.
  const DecodeLimits eight{kCluster + 8};
  // A cluster "a" or "b", a media server and eight bytes of text.
  const DecodeLimits server_eight{kCluster + 1 + kServer + 8};
  // The escape decodes to "i", giving "id" followed by 40 more d's. The decoded key is far longer
  // than any field name, so it is never held.
  const std::string long_key = "\\u0069d" + std::string(40, 'd');
  // In "clusters not kept give their share back", the limit fits one "b" cluster with its server
  // and name. A hundred of them still pass because each rejected cluster releases its cost before
  // the next one.
  const Row rows[] = {
      {"a text of exactly what is left", R"({"clusters":[{"id":"12345678"}]})",
       eight, nullptr, Doc({Clu("12345678")})},
      {"one byte more", R"({"clusters":[{"id":"123456789"}]})", eight, nullptr,
       too_large(kCluster + 8)},
      {"each invalid byte counts as the three of U+FFFD",
       "{\"clusters\":[{\"id\":\"\xFF\xFF\xFF\"}]}", eight, nullptr,
       too_large(kCluster + 8)},
      {"two invalid bytes fit", "{\"clusters\":[{\"id\":\"\xFF\xFF\"}]}", eight,
       nullptr, Doc({Clu(fffd + fffd)})},
      {"escapes count as what they decode to",
       R"({"clusters":[{"id":"\u00e9\u00e9\u00e9\u00e9"}]})", eight, nullptr,
       Doc({Clu("\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9")})},
      {"a bad byte after the text passed the limit",
       "{\"clusters\":[{\"id\":\"\xFF\xFF"
       "abc\x01\"}]}",
       eight, nullptr, too_large(kCluster + 8)},
      {"a text cut off past the limit", R"({"clusters":[{"id":"0123456789)",
       eight, nullptr, too_large(kCluster + 8)},
      {"a key that names no field is not held",
       R"({"clusters":[{"id9876543210":1,"id":"a"}]})", eight, nullptr,
       Doc({Clu("a")})},
      {"nor one longer than any field's key can be spelled, escaped or not",
       R"({"clusters":[{")" + long_key + R"(":1,"id":"a"}]})", eight, nullptr,
       Doc({Clu("a")})},
      {"the value of an unknown member is only checked",
       R"({"other":"0123456789abcdef","clusters":[]})", eight, nullptr, Doc()},
      {"a name the filtered path does not store",
       R"({"clusters":[{"id":"a","name":"0123456789abcdef"}]})", eight, &keep_a,
       Doc({Clu("a")})},
      {"the same name stored",
       R"({"clusters":[{"id":"a","name":"0123456789"}]})", eight, nullptr,
       too_large(kCluster + 8)},
      {"a friendlyName of a cluster not kept is held while it is read",
       R"({"clusters":[{"id":"b","mediaServers":[{"friendlyName":"0123456789"}]}]})",
       server_eight, &keep_a, too_large(kCluster + 1 + kServer + 8)},
      {"records up to the limit",
       R"({"clusters":[null,null]})",
       {2 * kCluster},
       nullptr,
       Doc({Clu(""), Clu("")})},
      {"one record more",
       R"({"clusters":[null,null,null]})",
       {2 * kCluster},
       nullptr,
       too_large(2 * kCluster)},
      {"media servers and their texts count",
       R"({"clusters":[{"id":"a","mediaServers":[{"friendlyName":"x"}]}]})",
       {kCluster + kServer},
       nullptr,
       too_large(kCluster + kServer)},
      {"REST paths count",
       R"({"clusters":[{"mediaServers":[{"mediaBridgesRestPaths":[""]}]}]})",
       {kCluster + kServer},
       nullptr,
       too_large(kCluster + kServer)},
      {"a null REST path costs an empty string, whatever text came before",
       R"({"clusters":[{"mediaServers":[{"friendlyName":"0123456789",)"
       R"("mediaBridgesRestPaths":[null]}]}]})",
       {kCluster + kServer + 10 + kText},
       nullptr,
       Doc({Clu("", {Server("0123456789", "", "", {""})})})},
      {"clusters not kept give their share back",
       R"({"clusters":[)" + unchosen(100) + R"({"id":"a"}]})",
       {kCluster + kServer + 1 + 8},
       &keep_a,
       Doc({Clu("a")})},
      {"a REST path the filtered path does not store",
       R"({"clusters":[{"id":"a","mediaServers":[)"
       R"({"mediaBridgesRestPaths":["0123456789abcdef0123456789"]}]}]})",
       server_eight, &keep_a, Doc({Clu("a", {Server("")})})},
      {"the same REST path stored",
       R"({"clusters":[{"id":"a","mediaServers":[)"
       R"({"mediaBridgesRestPaths":["0123456789abcdef0123456789"]}]}]})",
       {kCluster + 1 + kServer + kText + 8},
       nullptr,
       too_large(kCluster + 1 + kServer + kText + 8)},
      {"kept clusters count",
       R"({"clusters":[{"id":"a"},{"id":"a"},{"id":"a"}]})",
       {2 * (kCluster + 1)},
       &keep_a,
       too_large(2 * (kCluster + 1))},
      {"media servers of a cluster not kept count while it is read",
       R"({"clusters":[{"id":"b","mediaServers":[{},null,{}]}]})",
       {kCluster + 1 + 2 * kServer},
       &keep_a,
       too_large(kCluster + 1 + 2 * kServer)},
      {"and so do their texts",
       R"({"clusters":[{"id":"b","mediaServers":[{"friendlyName":"xx"}]}]})",
       {kCluster + 1 + kServer + 1},
       &keep_a,
       too_large(kCluster + 1 + kServer + 1)},
      {"up to the limit",
       R"({"clusters":[{"id":"b","mediaServers":[{"friendlyName":"xx"}]}]})",
       {kCluster + 1 + kServer + 2},
       &keep_a,
       Doc()},
  };
  // Each row runs whole and byte by byte under the same filter and limits.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(Render(DecodeDirectory(row.body, row.filter, row.limits)),
              Render(row.want));
    DirectoryDecoder d(row.filter, row.limits);
    size_t fed = 0;
    // Feeds one byte at a time until Feed returns true. fed counts the bytes given, including the
    // one that ended reading.
    while (fed < row.body.size() &&
           !d.Feed(std::string_view(row.body).substr(fed++, 1))) {
    }
    // A failing row must stop asking for bytes before the body ends, meaning the limit or error
    // was noticed as soon as it was passed.
    if (!row.want.ok()) {
      EXPECT_LT(fed, row.body.size()) << "read to the end";
    }
    // Finish must still give the same result after feeding stopped early.
    EXPECT_EQ(Render(d.Finish(Status())), Render(row.want));
  }
}

// With the default limit, texts and keys of any size that fit in what a
// decode may hold decode like any other: a 17 MiB cluster ID, kept or not, a
// 17 MiB key of an unknown member, 17 MiB texts of a media server kept or
// only checked, in one piece or cut into 64 KiB chunks (where each long text
// is decoded into the scanner's buffer, and kept in it).
TEST(DirectoryDecoderTest, LargeTextsAndKeysDecodeLikeAnyOther) {
  const std::string big(size_t{17} << 20, 'i');
  const FnFilter keep_a([](const Cluster& c) { return IdIs(c, "a"); });
  // Keeps a cluster by id length alone, so the huge id must reach the filter intact.
  const FnFilter keep_big(
      [&big](const Cluster& c) { return c.id.size() == big.size(); });
  struct Row {
    const char* name;
    std::string body;
    const ClusterFilter* filter;
    Want want;
  } rows[] = {
      {"a 17 MiB cluster ID", R"({"clusters":[{"id":")" + big + R"("}]})",
       nullptr, Doc({Clu(big)})},
      {"a 17 MiB ID of a cluster kept",
       R"({"clusters":[{"id":")" + big + R"("}]})", &keep_big, Doc({Clu(big)})},
      {"a 17 MiB friendlyName and serverAddress of a cluster kept",
       R"({"clusters":[{"id":"a","mediaServers":[{"friendlyName":")" + big +
           R"(","serverAddress":")" + big + R"("}]}]})",
       &keep_a, Doc({Clu("a", {Server(big, big)})})},
      {"a 17 MiB ID of a cluster not kept",
       R"({"clusters":[{"id":")" + big + R"("},{"id":"a"}]})", &keep_a,
       Doc({Clu("a")})},
      {"a 17 MiB key", R"({"clusters":[{")" + big + R"(":1,"id":"a"}]})",
       nullptr, Doc({Clu("a")})},
      {"a 17 MiB escaped key",
       R"({"clusters":[{"\u0069)" + big + R"(":1,"id":"a"}]})", &keep_a,
       Doc({Clu("a")})},
      {"a 17 MiB serverAddress of a cluster not kept",
       R"({"clusters":[{"id":"b","mediaServers":[{"serverAddress":")" + big +
           R"("}]},{"id":"a"}]})",
       &keep_a, Doc({Clu("a")})},
  };
  for (const Row& row : rows) {
    // Each row is fed once as a single piece and once in 64 KiB chunks, so long texts span many
    // Feeds.
    for (size_t chunk : {row.body.size(), size_t{65536}}) {
      SCOPED_TRACE(std::string(row.name) + ", chunks of " +
                   std::to_string(chunk));
      DirectoryDecoder d(row.filter);
      for (size_t i = 0; i < row.body.size(); i += chunk) {
        // Stops feeding once Feed reports the value done or an error found, as a real reader
        // would.
        if (d.Feed(std::string_view(row.body).substr(i, chunk))) break;
      }
      // Both feedings must give the expected result under the default limits.
      EXPECT_EQ(Render(d.Finish(Status())), Render(row.want));
    }
  }
}

}  // namespace
}  // namespace vindle

/*
 * Checks ClustersDecoder and DecodeClusters against a table of bodies and expected results, plus
 * separate tests for read errors, for when Feed reports it is done, and for long text split into
 * small chunks. The helpers Server, Clu, Doc, NoDoc and Err build the expected results. Each
 * result is compared by its rendered form, so a mismatch shows as differing text. Every table case
 * runs twice: once as a whole body, and once fed one byte at a time to a fresh decoder.
 */
#include "app/internal/platform/clusters_decoder.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "app/internal/platform/clusters_decoder_test_util.h"

namespace vindle {
namespace {

using testutil::Render;

// Builds an expected MediaServer. Every field defaults to empty, so a case names only the fields
// it expects to be set.
MediaServer Server(std::string friendly_name, std::string server_address = "",
                   std::string state = "",
                   std::vector<std::string> rest_paths = {}) {
  MediaServer m;
  m.friendly_name = std::move(friendly_name);
  m.server_address = std::move(server_address);
  m.state = std::move(state);
  m.media_bridges_rest_paths = std::move(rest_paths);
  return m;
}

// Builds an expected Cluster. The parameters run id, servers, name, type, which is not the order
// the fields are assigned in.
Cluster Clu(std::string id, std::vector<MediaServer> servers = {},
            std::string name = "", std::string type = "") {
  Cluster c;
  c.id = std::move(id);
  c.media_servers = std::move(servers);
  c.name = std::move(name);
  c.type = std::move(type);
  return c;
}

using Want = Result<std::optional<ClustersSet>>;

// A successful result holding a document. With no argument, the document has an empty cluster
// list, which is what both "{}" and a null "clusters" member produce.
Want Doc(std::vector<Cluster> clusters = {}) {
  ClustersSet s;
  s.clusters = std::move(clusters);
  return std::optional<ClustersSet>(std::move(s));
}
// The successful result without a document, which is what a top-level null yields.
Want NoDoc() { return std::optional<ClustersSet>(); }
Want Err(const char* text) { return Error(text); }

// The object is one level and the arrays add levels - 1 more, so the total nesting is `levels`.
// For example, Nest(3) gives {"x":[[]]}. The cases use 10000, which decodes, and 10001, which
// fails, so the depth limit lies between them.
std::string Nest(size_t levels) {
  return "{\"x\":" + std::string(levels - 1, '[') +
         std::string(levels - 1, ']') + "}";
}

// `name` labels the SCOPED_TRACE output, so a failing row can be found in the table.
struct Case {
  const char* name;
  std::string body;
  Want want;
};

std::vector<Case> Cases() {
  // `fffd` holds the three bytes the decoder is expected to emit for each lone surrogate escape
  // and each rejected UTF-8 sequence in the cases below.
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

      // Syntax errors, which win over any mismatch.
      {"syntax error after a mismatch", R"({"clusters":[{"id":1}],x})",
       Err("invalid character 'x' looking for beginning of object key "
           "string")},
      {"first character x", "x",
       Err("invalid character 'x' looking for beginning of value")},
      {"byte-order mark", "\xEF\xBB\xBF{}",
       Err("invalid character '\xC3\xAF' looking for beginning of value")},
      {"10001 levels", Nest(10001),
       Err("invalid character '[' exceeded max depth")},
      {"missing colon", R"({"a" 1})",
       Err("invalid character '1' after object key")},
      {"quote after key", R"({"a"")",
       Err("invalid character '\"' after object key")},
      {"missing comma in object", R"({"a":1 "b":2})",
       Err("invalid character '\"' after object key:value pair")},
      {"leading zero inside an object", R"({"a":01})",
       Err("invalid character '1' after object key:value pair")},
      {"missing comma in array", "[1 2]",
       Err("invalid character '2' after array element")},
      {"trailing comma in object", R"({"a":1,})",
       Err("invalid character '}' looking for beginning of object key "
           "string")},
      {"trailing comma in array", "[1,]",
       Err("invalid character ']' looking for beginning of value")},
      {"raw line feed in a string", "{\"a\":\"x\ny\"}",
       Err("invalid character '\\n' in string literal")},
      {"raw control byte in a skipped string", "{\"a\":\"\x01\"}",
       Err("invalid character '\\x01' in string literal")},
      {"bad escape", R"("\q")",
       Err("invalid character 'q' in string escape code")},
      {"bad hex digit", R"(["\u12g4"])",
       Err("invalid character 'g' in \\u hexadecimal character escape")},
      {"minus without digits", "-a",
       Err("invalid character 'a' in numeric literal")},
      {"dot without digits", "[1.e]",
       Err("invalid character 'e' after decimal point in numeric literal")},
      {"exponent without digits", "[1e+}",
       Err("invalid character '}' in exponent of numeric literal")},
      {"bad true", "trux",
       Err("invalid character 'x' in literal true (expecting 'e')")},
      {"bad false", "[fa1",
       Err("invalid character '1' in literal false (expecting 'l')")},
      {"bad null", "nUll",
       Err("invalid character 'U' in literal null (expecting 'u')")},
      {"single quote", "'",
       Err("invalid character '\\'' looking for "
           "beginning of value")},
      {"backslash", "\\",
       Err("invalid character '\\\\' looking for beginning of value")},
      {"delete", "\x7f",
       Err("invalid character '\\x7f' looking for beginning of value")},
      {"tab-like control", "\v",
       Err("invalid character '\\v' looking for beginning of value")},
      {"C1 control byte", "\x85",
       Err("invalid character '\\u0085' looking for beginning of value")},
      {"no-break space byte", "\xA0",
       Err("invalid character '\\u00a0' looking for beginning of value")},
      {"Latin-1 letter byte", "\xE9",
       Err("invalid character '\xC3\xA9' looking for beginning of value")},
  };
}

// Every body must give the same result whole and fed one byte at a time.
TEST(ClustersDecoderTest, Table) {
  // The table is rebuilt on each call to Cases(), so no case can change what another case sees.
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    // This is the one-shot path through DecodeClusters.
    EXPECT_EQ(Render(DecodeClusters(c.body)), Render(c.want));

    ClustersDecoder d;
    // Feed's return value is ignored here, so bytes keep arriving after the decoder reports done.
    // The byte-by-byte result must still match the whole-body result, and every token is split
    // across chunk boundaries in every possible way.
    for (char b : c.body) d.Feed(std::string_view(&b, 1));
    // An empty Status means the stream ended without a read error, so only the body decides the
    // result.
    EXPECT_EQ(Render(d.Finish(Status())), Render(c.want)) << "byte by byte";
  }
}

// The stream's own failure wins only while the value is unfinished.
TEST(ClustersDecoderTest, ReadErrors) {
  // `cut` is passed as read_error to every case in this test. It becomes the result only where the
  // value was still incomplete when the stream stopped.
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
  // Each body goes in as a single chunk. A finished value, a type mismatch, or a syntax error all
  // win over `cut`. In the "}x" case, the mismatch stands because the value was complete before
  // the 'x'.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    ClustersDecoder d;
    d.Feed(c.body);
    EXPECT_EQ(Render(d.Finish(cut)), Render(c.want));
  }
}

// Feed says when the caller may stop reading: once the first value is whole
// or a syntax error was met, and not before.
TEST(ClustersDecoderTest, FeedTellsWhenDone) {
  ClustersDecoder d;
  // Feed returns false while the object is still open, even after a closing array bracket arrives
  // in a separate chunk.
  EXPECT_FALSE(d.Feed(" {\"clusters\":[{\"id\":\"a\"}"));
  EXPECT_FALSE(d.Feed("]"));
  // The closing brace completes the value, and the trailing text in the same chunk does not change
  // that. The next Feed still returns true, and its bytes do not affect the result.
  EXPECT_TRUE(d.Feed("} trailing"));
  EXPECT_TRUE(d.Feed("{ not examined"));
  EXPECT_EQ(Render(d.Finish(Status())), Render(Doc({Clu("a")})));

  ClustersDecoder top_number;
  // A top-level number cannot end at a chunk boundary, because another digit might follow. Only
  // the space settles it.
  EXPECT_FALSE(top_number.Feed("12"));  // "123" is still possible
  EXPECT_TRUE(top_number.Feed(" "));

  ClustersDecoder bad;
  // The ']' is a syntax error as soon as it is read, so Feed reports done without waiting for more
  // input.
  EXPECT_TRUE(bad.Feed("{]"));
  EXPECT_EQ(Render(bad.Finish(Status())),
            Render(Err("invalid character ']' looking for beginning of object "
                       "key string")));
}

// A long text cut into many small chunks, with escapes and multi-byte
// characters falling across the cuts.
TEST(ClustersDecoderTest, LongTextAcrossManyChunks) {
  std::string text, want;
  // Each piece contains an escape, raw multi-byte bytes and a counter. The loop stops once `text`
  // reaches at least 1 << 20 bytes. `want` accumulates the decoded form in step.
  for (int i = 0; text.size() < (1 << 20); ++i) {
    text += "ab\\u00e9\xE2\x82\xAC" + std::to_string(i);
    want += "ab\xC3\xA9\xE2\x82\xAC" + std::to_string(i);
  }
  std::string body = R"({"clusters":[{"id":")" + text + R"("}]})";
  ClustersDecoder d;
  // Seven-byte chunks drift against pieces of varying length, so escapes and multi-byte sequences
  // land on chunk boundaries at many different offsets.
  for (size_t i = 0; i < body.size(); i += 7) {
    d.Feed(std::string_view(body).substr(i, 7));
  }
  auto r = d.Finish(Status());
  // ASSERT stops the test early, so the checks below never read a value from a failed result.
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_TRUE(r.value().has_value());
  ASSERT_EQ(r.value()->clusters.size(), 1u);
  // EXPECT_TRUE with == prints no operands on failure, so a mismatch does not dump the
  // megabyte-long strings.
  EXPECT_TRUE(r.value()->clusters[0].id == want);
}

}  // namespace
}  // namespace vindle

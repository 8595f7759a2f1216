// Differential test against an independent JSON parser (nlohmann/json's SAX
// interface, used only in tests), on generated JSON with valid UTF-8 and no
// unpaired surrogates: the scanner hands out the same events as the
// parser's SAX interface, with the same decoded texts, whole and in chunks;
// on the same texts with a byte changed, both accept or both reject.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <random>
#include <string>

#include "app/internal/json/scanner.h"
#include "testing/escaped.h"
#include "testing/json_generator.h"
#include "testing/json_pieces.h"

namespace vindle::json {
namespace {

using Json = nlohmann::json;

// ---- Events: the scanner against the parser's SAX interface ----

// The parser's events as text, one per line; "error" ends a rejected text.
class SaxRecorder : public nlohmann::json_sax<Json> {
 public:
  std::string events;
  // The parser failed where JSON's grammar does not: on an unpaired
  // surrogate escape, which the scanner repairs on purpose, or on a number
  // too large for a double, which the scanner only checks.
  bool not_a_syntax_error = false;

  bool null() override { return Add("null"); }
  bool boolean(bool b) override { return Add(b ? "true" : "false"); }
  bool number_integer(number_integer_t) override { return Add("number"); }
  bool number_unsigned(number_unsigned_t) override { return Add("number"); }
  bool number_float(number_float_t, const string_t&) override {
    return Add("number");
  }
  bool string(string_t& s) override { return Add("string " + Hex(s)); }
  bool binary(binary_t&) override { return false; }
  bool start_object(std::size_t) override { return Add("{"); }
  bool end_object() override { return Add("}"); }
  bool start_array(std::size_t) override { return Add("["); }
  bool end_array() override { return Add("]"); }
  bool key(string_t& k) override { return Add("key " + Hex(k)); }
  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception& e) override {
    const std::string what = e.what();
    not_a_syntax_error = what.find("surrogate") != std::string::npos ||
                         what.find("number overflow") != std::string::npos;
    Add("error");
    return false;
  }

  static std::string Hex(const std::string& s) { return test::Escaped(s); }

 private:
  bool Add(const std::string& e) {
    events += e + "\n";
    return true;
  }
};

// The scanner's events in the same form, for `body` cut into pieces of
// 1..max_piece bytes (0: whole).
std::string ScannerEvents(const std::string& body, size_t max_piece,
                          std::mt19937* cuts) {
  Scanner s;
  std::string out;
  auto print = [&](Event e) {
    // Each event's line by the event, as SaxRecorder adds it.
    static const char* kLines[] = {
        "",     "",        "error",  "{",    "}",     "[",    "]",
        "key ", "string ", "number", "true", "false", "null", "skipped"};
    if (e == Event::kDone) return true;
    out += kLines[static_cast<int>(e)];
    if (e == Event::kKey || e == Event::kString) {
      out += SaxRecorder::Hex(std::string(s.text()));
    }
    out += "\n";
    return true;
  };
  const bool ended = test::ScanInPieces(
      s, body,
      [&](size_t) {
        return max_piece == 0 ? body.size() : 1 + (*cuts)() % max_piece;
      },
      print);
  if (!ended) out += "error\n";  // cut short
  return out;
}

// A document: any value, mostly an object or an array, between blanks.
std::string Document(test::JsonGenerator& gen) {
  std::string top;
  do {
    top = gen.AnyValue(4);
  } while (gen.Chance(80) && top[0] != '{' && top[0] != '[');
  return gen.Ws() + top + gen.Ws();
}

TEST(JsonScannerDifferentialTest, EventsAgreeWithIndependentParser) {
  test::JsonGenerator gen(20261215);
  std::mt19937 rng(11);
  int rejected = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string body = Document(gen);
    // Every third document gets one ASCII byte changed into another, which
    // keeps the UTF-8 well-formed but mostly breaks the JSON.
    bool mutated = i % 3 == 2;
    if (mutated) {
      static const char kBytes[] = "{}[]:,\"\\ -.0e1tfnu\x01x";
      size_t at = rng() % body.size();
      if (static_cast<unsigned char>(body[at]) >= 0x80) continue;
      body[at] = kBytes[rng() % (sizeof kBytes - 1)];
    }
    SaxRecorder sax;
    Json::sax_parse(body, &sax, nlohmann::detail::input_format_t::json,
                    /*strict=*/false);
    if (sax.not_a_syntax_error) continue;
    std::string whole = ScannerEvents(body, 0, &rng);
    std::string chunked = ScannerEvents(body, 9, &rng);
    ASSERT_EQ(chunked, whole) << "in chunks: " << body;
    bool parser_rejects = sax.events.ends_with("error\n");
    bool scanner_rejects = whole.ends_with("error\n");
    ASSERT_EQ(scanner_rejects, parser_rejects) << body << "\n" << sax.events;
    if (!parser_rejects) {
      ASSERT_EQ(whole, sax.events) << body;
    } else {
      ++rejected;
    }
  }
  EXPECT_GT(rejected, 300);  // the changed bytes do break documents
}

}  // namespace
}  // namespace vindle::json

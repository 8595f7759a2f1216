#include "app/internal/json/scanner.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "testing/json_pieces.h"

namespace vindle::json {
namespace {

// One event as text. With `rows` (a scan that matches keys against
// tables) a value shows the row its key matched ("=row") and is "value"
// whatever its kind; without, each value shows its kind. A skipped value
// says whether it was a record, an array's element or a member's value.
std::string Printed(const Scanner& s, Event e, bool rows) {
  // The kind of a value, by the event it starts with.
  static const char* kKinds[] = {"",      "",      "",    "object", "",
                                 "array", "",      "",    "string", "number",
                                 "true",  "false", "null"};
  const std::string row = "=" + std::to_string(s.member()) + " ";
  switch (e) {
    case Event::kDone:
      return "done";
    case Event::kError:
      return s.over_budget() ? "over budget" : "error: " + s.error();
    case Event::kBeginObject:
    case Event::kEndObject:
      return e == Event::kBeginObject ? "{ " : "} ";
    case Event::kBeginArray:
      return rows ? "[" + row : "[ ";
    case Event::kEndArray:
      return "] ";
    case Event::kKey:
      return "key:" + std::string(s.text()) + " ";
    case Event::kString:
      return "string:" + std::string(s.text()) + (rows ? row : " ");
    case Event::kNumber:
    case Event::kTrue:
    case Event::kFalse:
    case Event::kNull:
      return rows ? "value" + row
                  : std::string(kKinds[static_cast<int>(e)]) + " ";
    case Event::kSkipped:
      return std::string(s.skipped_record()    ? "record:"
                         : s.skipped_element() ? "element:"
                                               : "skipped:") +
             kKinds[static_cast<int>(s.skipped_kind())] +
             (rows && !s.skipped_record() ? row : " ");
    case Event::kNeedMore:  // never handed on
      break;
  }
  return "";
}

// Runs `s` over `body` fed in pieces of `piece` bytes (0: whole), the first
// one `first_piece` bytes when that is not 0 (test::ScanInPieces). Each
// event goes to `on_event`, which prints it to the text returned and steers
// the scanner, and may end the scan by returning false. "incomplete" when
// the body runs out first.
std::string Run(Scanner& s, const std::string& body, size_t piece,
                const std::function<bool(Event, std::string&)>& on_event,
                size_t first_piece = 0) {
  std::string out;
  const size_t step = piece == 0 ? body.size() : piece;
  const bool ended = test::ScanInPieces(
      s, body,
      [&](size_t at) {
        return at == 0 && first_piece != 0 ? first_piece : step;
      },
      [&](Event e) { return on_event(e, out); });
  if (!ended) out += "incomplete";
  return out;
}

// Events as text. Keys in `skip` have their value skipped; "skip-rest" as
// a key's text skips the rest of the container that is its value.
std::string Events(const std::string& body, const std::set<std::string>& skip,
                   size_t piece = 0) {
  Scanner s;
  bool skip_rest = false;
  return Run(s, body, piece, [&](Event e, std::string& out) {
    out += Printed(s, e, /*rows=*/false);
    if (e == Event::kBeginObject || e == Event::kBeginArray) {
      if (skip_rest) s.SkipRest();
      skip_rest = false;
    }
    if (e == Event::kKey) {
      if (skip.count(std::string(s.text()))) s.SkipValue();
      skip_rest = s.text() == "skip-rest";
    }
    return true;
  });
}

TEST(JsonScannerTest, SkippedValues) {
  const std::string deep =
      "{\"a\":" + std::string(9999, '[') + std::string(9999, ']') + "}";
  const std::string too_deep =
      "{\"a\":" + std::string(10000, '[') + std::string(10000, ']') + "}";
  struct {
    const char* name;
    std::string body;
    std::set<std::string> skip;
    std::string want;
  } cases[] = {
      {"nothing skipped",
       R"({"a":[1,"x"],"b":true})",
       {},
       "{ key:a [ number string:x ] key:b true } done"},
      {"each kind of value as one event",
       R"({"o":{"k":[1]},"a":[{}],"s":"x\u00e9","n":-1e5,"t":true,"f":false,)"
       R"("z":null,"after":"y"})",
       {"o", "a", "s", "n", "t", "f", "z"},
       "{ key:o skipped:object key:a skipped:array key:s skipped:string "
       "key:n skipped:number key:t skipped:true key:f skipped:false "
       "key:z skipped:null key:after string:y } done"},
      {"keys inside a skipped value are not reported",
       R"({"a":{"a":{"a":1}},"b":2})",
       {"a"},
       "{ key:a skipped:object key:b number } done"},
      {"skipped top-level member ends the value",
       R"({"a":[[[]]]} trailing)",
       {"a"},
       "{ key:a skipped:array } done"},
      {"rest of a container",
       R"({"skip-rest":{"k":1,"m":[2]},"b":3})",
       {},
       "{ key:skip-rest { key:b number } done"},
      {"syntax error inside a skipped value",
       R"({"a":{"k":[1 2]}})",
       {"a"},
       "{ key:a skipped:object error: invalid character '2' after array "
       "element"},
      {"every escape inside a skipped string",
       R"({"a":"\"\\\/\b\f\n\r\t\u00e9\uD83D\u","b":1})",
       {"a"},
       "{ key:a skipped:string error: invalid character '\"' in \\u "
       "hexadecimal character escape"},
      {"and one that ends well",
       R"({"a":"\"\\\/\b\f\n\r\t\u00e9\uD83D","b":1})",
       {"a"},
       "{ key:a skipped:string key:b number } done"},
      {"bad escape inside a skipped string",
       R"({"a":"\x"})",
       {"a"},
       "{ key:a skipped:string error: invalid character 'x' in string escape "
       "code"},
      {"control byte inside a skipped string",
       "{\"a\":\"\x1f\"}",
       {"a"},
       "{ key:a skipped:string error: invalid character '\\x1f' in string "
       "literal"},
      {"depth counts inside a skipped value",
       deep,
       {"a"},
       "{ key:a skipped:array } done"},
      {"too deep inside a skipped value",
       too_deep,
       {"a"},
       "{ key:a skipped:array error: invalid character '[' exceeded max "
       "depth"},
      {"cut inside a skipped value",
       R"({"a":[1,)",
       {"a"},
       "{ key:a skipped:array incomplete"},
      {"top-level number ends at the end of the stream",
       "12",
       {},
       "number done"},
      {"top-level number ends at the next byte", "0x", {}, "number done"},
      {"texts: escapes, invalid bytes, surrogates",
       "[\"a\\\"\\u00e9\xff\xc3\",\"\\ud83d\\ude00\\udc00\"]",
       {},
       "[ string:a\"\xC3\xA9\xEF\xBF\xBD\xEF\xBF\xBD "
       "string:\xF0\x9F\x98\x80\xEF\xBF\xBD ] done"},
      {"texts: runs of bytes that start no sequence, beside whole and "
       "broken ones",
       "[\"\x80\xbf\xff\xf5 \xe2\x82\xac\xc0\xe2\x82\xff\xff\"]",
       {},
       "[ string:\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD "
       "\xE2\x82\xAC\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
       "\xEF\xBF\xBD ] done"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Events(c.body, c.skip), c.want);
    EXPECT_EQ(Events(c.body, c.skip, 1), c.want) << "byte by byte";
    EXPECT_EQ(Events(c.body, c.skip, 7), c.want) << "in 7-byte pieces";
  }
}

// Events of a body whose outer object, and every object that is an element
// of its "inner" array, match their keys against `table`, printed with the
// rows they matched.
std::string MemberEvents(const std::string& body, const KeyTable& table,
                         size_t piece) {
  Scanner s;
  return Run(s, body, piece, [&](Event e, std::string& out) {
    out += Printed(s, e, /*rows=*/true);
    if (e == Event::kBeginObject && (s.depth() == 1 || s.depth() == 3)) {
      s.MatchKeys(table);
    }
    if (e == Event::kEndArray && s.depth() == 1) {
      s.MatchKeys(table);  // the outer object again
    }
    return true;
  });
}

// With a table of known keys the scanner matches keys itself and hands out
// only the values the table reports; the rest it checks and skips.
TEST(JsonScannerTest, KnownKeys) {
  const Member rows[] = {
      {"text", kStringKind, kNullKind},                              // 0
      {"quiet", 0, kStringKind | kNullKind},                         // 1
      {"list", 0, kArrayKind | kNullKind, kStringKind | kNullKind},  // 2
      {"inner", kArrayKind},                                         // 3
      {"ID", kStringKind},                                           // 4
      {"id", kStringKind},                                           // 5
      {"kind", kStringKind},                                         // 6
      {"state", kStringKind},                                        // 7
  };
  const KeyTable table(rows);
  struct {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"reported, quiet and mismatched kinds",
       R"({"text":"a","text":null,"text":1,"quiet":"b","quiet":{"x":[1]}})",
       "{ string:a=0 skipped:number=0 skipped:object=1 } done"},
      {"unknown keys: any value, no event",
       R"({"u":{"text":"a"},"v":[1,"x",null],"w":"\u00e9","x":-1.5e3,)"
       R"("y":true,"z":null,"text":"after"})",
       "{ string:after=0 } done"},
      {"a quiet array checks the kinds of its elements",
       R"({"list":["a",null,1,[2,"x"],{"k":true},"b"],"list":null,"list":7})",
       "{ element:number=2 element:array=2 element:object=2 "
       "skipped:number=2 } done"},
      {"exact match first, then ignoring case",
       R"({"ID":"1","id":"2","Id":"3","iD":"4","TEXT":"5"})",
       "{ string:1=4 string:2=5 string:3=4 string:4=4 string:5=0 } done"},
      {"long s and the Kelvin sign fold; other letters do not",
       "{\"\xC5\xBFTATE\":\"a\",\"\xE2\x84\xAAind\":\"b\","
       "\"\xC5\xBF\":\"c\",\"t\xC3\xA9xt\":\"d\",\"k\xC4\xB1nd\":\"e\"}",
       "{ string:a=7 string:b=6 } done"},
      {"escaped keys match once decoded",
       R"({"\u0074ext":"a","\u0049D":"b","te\u0078t ":"c"})",
       "{ string:a=0 string:b=4 } done"},
      {"objects in a reported array use the table they are given",
       R"({"inner":[{"text":"a","u":1},{"id":"b"}],"text":"c"})",
       "{ [=3 { string:a=0 } { string:b=5 } ] string:c=0 } done"},
      {"the table ends with its object", R"([{"text":"a"}])",
       "[=0 { key:text string:a=0 } ] done"},
      {"syntax errors in skipped values still fail", R"({"u":[1 2]})",
       "{ error: invalid character '2' after array element"},
      {"quiet texts with escapes are checked alike",
       R"({"quiet":"x\"y\u0041\\","text":"a","quiet":"\u12G4"})",
       "{ string:a=0 error: invalid character 'G' in \\u hexadecimal "
       "character escape"},
      {"and in quiet ones", R"({"quiet":"\q"})",
       "{ error: invalid character 'q' in string escape code"},
      {"and at a value's first byte", R"({"text":x})",
       "{ error: invalid character 'x' looking for beginning of value"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}, size_t{7}}) {
      EXPECT_EQ(MemberEvents(c.body, table, piece), c.want)
          << "in pieces of " << piece;
    }
  }
}

// Events of a body whose outer object matches its keys against `outer`,
// whose "rs" row makes records of its array's objects. A text the scanner
// hands out for a record's slot is stored there as a caller would (a copy
// when it is not a view of the chunk); at the array's end the records are
// shown as (slot 1,slot 2). Other events as in MemberEvents; the texts of
// slots that go to the records without an event change with the chunking,
// so they show only in the records.
std::string RecordEvents(const std::string& body, const KeyTable& outer,
                         size_t piece, size_t budget = SIZE_MAX,
                         size_t per_record = 0, size_t first_piece = 0) {
  Scanner s;
  Records records;
  records.SetBudget(budget, per_record);
  s.Use(&records);
  // The texts the caller keeps itself, placed by their index.
  std::vector<std::string> kept;
  auto text_at = [&](Position p) {
    if (p.at & Position::kOwnPlace) return kept[p.at & ~Position::kOwnPlace];
    return body.substr(p.at, p.size);
  };
  auto on_event = [&](Event e, std::string& out) {
    if (e == Event::kString && s.depth() == 3) {  // a slot's text
      std::string_view text = s.text();
      if (!records.Charge(text.size())) {
        out += "over budget";
        return false;
      }
      kept.emplace_back(text);
      records.current()[s.member() == 0 ? 0 : 1] = {
          Position::kOwnPlace | (kept.size() - 1), text.size()};
      return true;
    }
    out += Printed(s, e, /*rows=*/true);
    if (e == Event::kBeginObject && s.depth() == 1) s.MatchKeys(outer);
    if (e == Event::kEndArray) {
      out += "records:";
      for (size_t i = 0; i < records.size(); ++i) {
        const std::span<Position> r = records.record(i);
        out += " (" + text_at(r[0]) + "," + text_at(r[1]) + ")";
      }
      out += " ";
      if (s.depth() == 1) s.MatchKeys(outer, 1);
    }
    return true;
  };
  return Run(s, body, piece, on_event, first_piece);
}

// The object elements of a records array become records without events:
// their plain texts go to their slots, others are handed out for the
// caller to store; null is an empty record, any other element one event.
TEST(JsonScannerTest, Records) {
  const Member record_rows[] = {
      {"a", kStringKind, kNullKind, 0, 1},                           // 0
      {"b", kStringKind, kNullKind, 0, 2},                           // 1
      {"q", 0, kStringKind | kNullKind},                             // 2
      {"list", 0, kArrayKind | kNullKind, kStringKind | kNullKind},  // 3
  };
  const KeyTable records(record_rows);
  const Member outer_rows[] = {
      {"rs", kArrayKind | kNullKind, 0, 0, 0, &records},  // 0
      {"id", kStringKind},                                // 1
  };
  const KeyTable outer(outer_rows);
  // Long enough that the keys expected next are compared as bytes.
  const std::string pad(40, 'p');
  struct {
    const char* name;
    std::string body;
    std::string want;
  } cases[] = {
      {"texts to slots, in the order of the rows or not",
       R"({"rs":[{"list":["/p",null],"a":"x)" + pad +
           R"(","b":"y","q":"z"},)"
           R"({"b":"v","a":"u","q":null},{}],"id":"i"})",
       "{ [=0 ] records: (x" + pad + ",y) (u,v) (,) string:i=1 } done"},
      {"texts that need decoding are handed out, and stored alike",
       R"({"rs":[{"a":"\u0041\u00e9","b":"caf)"
       "\xC3\xA9"
       R"("},)"
       R"({"a":"bad )"
       "\xFF"
       R"("}]})",
       "{ [=0 ] records: (A\xC3\xA9,caf\xC3\xA9) (bad \xEF\xBF\xBD,) } done"},
      {"keys in other case, escaped, repeated; null keeps a text",
       R"({"rs":[{"A":"x","\u0062":"y","a":"z","b":null}]})",
       "{ [=0 ] records: (z,y) } done"},
      {"blanks between the tokens",
       " { \"rs\" : [ { \"a\" : \"x\" } ,\n null , { \"b\":\"y\" } ] } ",
       "{ [=0 ] records: (x,) (,) (,y) } done"},
      {"null and other elements",
       R"({"rs":[null,1,"s",[{"a":"x"}],true,{"a":"x"},{}]})",
       "{ [=0 record:number record:string record:array record:true ] "
       "records: (,) (x,) (,) } done"},
      {"mismatches inside a record",
       R"({"rs":[{"a":1,"q":[],"list":["s",2],"b":"y"}]})",
       "{ [=0 skipped:number=0 skipped:array=2 element:number=3 ] "
       "records: (,y) } done"},
      {"a later array starts afresh; null is reported",
       R"({"rs":[{"a":"x"}],"rs":[{"b":"y"}],"rs":null})",
       "{ [=0 ] records: (x,) [=0 ] records: (,y) value=0 } done"},
      {"syntax errors in records still fail", R"({"rs":[{"a":"x"},{"a" "y"}]})",
       "{ [=0 error: invalid character '\"' after object key"},
      {"and in quiet arrays", R"({"rs":[{"list":["x" "y"]}]})",
       "{ [=0 error: invalid character '\"' after array element"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t piece : {size_t{0}, size_t{1}, size_t{3}, size_t{7}}) {
      EXPECT_EQ(RecordEvents(c.body, outer, piece), c.want)
          << "in pieces of " << piece;
    }
    for (size_t cut = 1; cut < c.body.size(); ++cut) {
      EXPECT_EQ(RecordEvents(c.body, outer, 0, SIZE_MAX, 0, cut), c.want)
          << "cut at " << cut;
    }
  }

  // Each record costs 10, each text in a slot its size: the scan fails at
  // the record or text past the budget, however the body is cut (a text
  // handed out, as one cut by the pieces is, the caller charges).
  const std::string body =
      R"({"rs":[{"a":"xyz)" + pad + R"(","b":"\u00e9"},{"a":"x"}]})";
  const size_t first = 10 + 3 + pad.size();  // the first record and "xyz..."
  const std::string done =
      "{ [=0 ] records: (xyz" + pad + ",\xC3\xA9) (x,) } done";
  struct {
    size_t budget;
    std::string want;
  } budgets[] = {
      {9, "{ [=0 over budget"},         {first - 1, "{ [=0 over budget"},
      {first + 1, "{ [=0 over budget"}, {first + 2 + 10, "{ [=0 over budget"},
      {first + 2 + 10 + 1, done},
  };
  for (const auto& b : budgets) {
    SCOPED_TRACE(b.budget);
    for (size_t piece : {size_t{0}, size_t{1}, size_t{5}}) {
      EXPECT_EQ(RecordEvents(body, outer, piece, b.budget, 10), b.want)
          << "in pieces of " << piece;
    }
  }
}

// A text lying whole in the chunk, needing no decoding, is a view of it;
// any other is decoded into the scanner's buffer.
TEST(JsonScannerTest, TextsInTheChunkAreViews) {
  const Member rows[] = {{"t", kStringKind}};
  const KeyTable table(rows);
  const std::string first = R"({"t":"plain","t":"esc\u0061ped","t":"cut)";
  const std::string second = R"(off","t":"\u00e9","t":"caf)"
                             "\xC3\xA9"
                             R"("})";
  Scanner s;
  std::string got;
  for (const std::string* chunk : {&first, &second}) {
    s.Feed(*chunk);
    for (Event e; (e = s.Next()) != Event::kNeedMore && e != Event::kDone;) {
      if (e == Event::kBeginObject) s.MatchKeys(table);
      if (e != Event::kString) continue;
      const bool inside = s.text().data() >= chunk->data() &&
                          s.text().data() < chunk->data() + chunk->size();
      ASSERT_EQ(s.text_in_chunk(), inside) << s.text();
      got += std::string(s.text()) + (inside ? " view|" : " copy|");
    }
  }
  EXPECT_EQ(got,
            "plain view|escaped copy|cutoff copy|\xC3\xA9 copy|"
            "caf\xC3\xA9 view|");
}

// Texts that cross chunk boundaries at every possible place decode alike.
TEST(JsonScannerTest, TextAcrossEveryCut) {
  const std::string body =
      "{\"k\\u0065y\":\"plain text that runs past one block of sixty-four "
      "bytes, with \xC3\xA9 and \xE2\x82\xAC and \xF0\x9F\x98\x80 and "
      "\\\"escapes\\\" and \\ud83d\\ude00 and a bad \xE2\x82 byte\"}";
  const std::string want = Events(body, {});
  ASSERT_NE(want.find("done"), std::string::npos) << want;
  for (size_t cut = 1; cut < body.size(); ++cut) {
    Scanner s;
    std::string got;
    test::ScanInPieces(
        s, body, [&](size_t at) { return at == 0 ? cut : body.size(); },
        [&](Event e) {
          if (e == Event::kKey || e == Event::kString) {
            got += std::string(s.text()) + "|";
          }
          return true;
        });
    EXPECT_EQ(
        got,
        "key|plain text that runs past one block of sixty-four bytes, "
        "with \xC3\xA9 and \xE2\x82\xAC and \xF0\x9F\x98\x80 and "
        "\"escapes\" and \xF0\x9F\x98\x80 and a bad \xEF\xBF\xBD\xEF\xBF\xBD "
        "byte|")
        << "cut at " << cut;
  }
}

}  // namespace
}  // namespace vindle::json

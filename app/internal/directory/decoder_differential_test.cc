// Differential test against an independent JSON parser (nlohmann/json's SAX
// interface, used only in tests), on generated directory documents with
// valid UTF-8 and no unpaired surrogates: the decoder against a binder built
// on the parser's events. Both accept and reject the same documents, with
// the same first type mismatch, and decode every text alike, however the
// body is cut. (The scanner's own differential test is beside it, in
// json/.)

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <functional>
#include <iterator>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <vector>

#include "app/internal/directory/decoder.h"
#include "testing/directory_text.h"
#include "testing/json_generator.h"

namespace vindle {
namespace {

using test::Render;
using Json = nlohmann::json;

// ---- Generated documents ----

// Directory-shaped documents, built from the generic pieces of
// test::JsonGenerator.
class DocGen : public test::JsonGenerator {
 public:
  explicit DocGen(uint32_t seed) : JsonGenerator(seed) {}

  // Mostly a directory object; a few documents are the literal null or whatever AnyValue(2)
  // writes, which tests the top-level type mismatch, with whitespace on both sides.
  std::string Document() {
    // Fixed per document: with 0, Slot never writes a wrong kind, so many documents decode;
    // otherwise a small share of values are of a wrong kind.
    mismatch_percent_ = Chance(60) ? 0 : 1 + Pick(4);
    std::string top;
    int r = Pick(100);
    if (r < 3) {
      top = "null";
    } else if (r < 5) {
      top = AnyValue(2);
    } else {
      top = SetObject();
    }
    return Ws() + top + Ws();
  }

 private:
  // A key spelled as the field's key, or in other letter case, with a long s
  // for an s, or with a character written as an escape.
  std::string Key(const std::string& name) {
    std::string out;
    // Styles 1 to 4 each alter the spelling one way; any other pick leaves the key as written.
    int style = Pick(10);
    for (char c : name) {
      if (style == 1) {
        out += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      } else if (style == 2 && Chance(50)) {
        // Style 2 flips the case of letters at random; Fold on the reference side lowercases, so
        // the key still names its field.
        out += static_cast<char>(std::isupper(static_cast<unsigned char>(c))
                                     ? std::tolower(c)
                                     : std::toupper(c));
      } else if (style == 3 && c == 's') {
        // Fold on the reference side turns this sequence back into 's', so both sides must still
        // match the field.
        out += "\xC5\xBF";
      } else if (style == 4 && Chance(30)) {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\u%04x", c);
        out += buf;
      } else {
        out += c;
      }
    }
    return "\"" + out + "\"";
  }

  // A value for a field: mostly of the right kind, sometimes null, now and
  // then of a wrong kind.
  template <typename Right>
  std::string Slot(Right right) {
    // null is possible even at a zero mismatch rate and is never a mismatch: it empties a list,
    // adds an all-empty element or leaves a text as it was.
    if (Chance(5)) return "null";
    if (Pick(100) < mismatch_percent_) return AnyValue(2);
    return right();
  }

  std::string List(const std::function<std::string()>& element) {
    std::string out = "[";
    // Pick(4) elements, each through Slot, so elements may themselves be null or of a wrong kind.
    for (int i = 0, n = Pick(4); i < n; ++i) {
      out += (i ? "," : "") + Ws() + Slot(element) + Ws();
    }
    return out + "]";
  }

  std::string Object(
      const std::vector<std::pair<std::string, std::function<std::string()>>>&
          fields) {
    std::vector<std::string> members;
    for (const auto& [name, value] : fields) {
      // A repeated key must replace the earlier value on both sides; an absent one leaves the
      // default.
      int copies = Chance(10) ? 0 : Chance(10) ? 2 : 1;  // absent or repeated
      for (int i = 0; i < copies; ++i) {
        members.push_back(Key(name) + Ws() + ":" + Ws() + Slot(value));
      }
    }
    // Unknown members use fixed keys that match no field under Fold and carry any value, which
    // both sides must skip without reporting mismatches inside it.
    for (int i = 0, n = Chance(70) ? 0 : 1 + Pick(2); i < n; ++i) {
      static const char* kUnknown[] = {"\"x\"", "\"ids\"", "\"\"",
                                       "\"\\u212Aind\"",
                                       "\"\xC4\xB0"
                                       "d\""};
      members.push_back(std::string(kUnknown[Pick(5)]) + ":" + AnyValue(3));
    }
    // Shuffled so that repeated and unknown members fall anywhere among the fields.
    std::shuffle(members.begin(), members.end(), rng_);
    std::string out = "{";
    for (size_t i = 0; i < members.size(); ++i) {
      out += (i ? "," : "") + Ws() + members[i] + Ws();
    }
    return out + "}";
  }

  std::string Server() {
    auto str = [this] { return Str(); };
    // The same four keys that RefBinder's kServerKeys matches.
    return Object({{"mediaBridgesRestPaths", [&] { return List(str); }},
                   {"friendlyName", str},
                   {"serverAddress", str},
                   {"state", str}});
  }

  std::string ClusterObj() {
    auto str = [this] { return Str(); };
    auto server = [this] { return Server(); };
    return Object({{"mediaServers", [&] { return List(server); }},
                   {"id", str},
                   {"name", str},
                   {"type", str}});
  }

  std::string SetObject() {
    auto cluster = [this] { return ClusterObj(); };
    return Object({{"clusters", [&] { return List(cluster); }}});
  }

  int mismatch_percent_ = 0;
};

// ---- The reference binder, on nlohmann/json's SAX events ----

class RefBinder : public nlohmann::json_sax<Json> {
 public:
  // Mirrors the decoder's precedence: a syntax error beats any mismatch, the first mismatch beats
  // the document, and a value that never opened a top-level object is the literal null, giving
  // nullopt.
  Result<std::optional<ClustersSet>> result() const {
    if (syntax_error_) return Error("syntax error");
    if (!mismatch_.empty()) return Error(mismatch_);
    if (!have_doc_) return std::optional<ClustersSet>();
    return std::optional<ClustersSet>(doc_);
  }

  // Applies the null rule to what the value binds to; a text (kText) and skipped values fall to
  // default and stay as they were.
  bool null() override {
    Expect e = Next();
    switch (e.what) {
      case kClusterList:
        set()->clusters.clear();
        break;
      case kServerList:
        cluster()->media_servers.clear();
        break;
      case kPathList:
        server()->media_bridges_rest_paths.clear();
        break;
      case kCluster:
        Top<std::vector<Cluster>>()->emplace_back();
        break;
      case kServer:
        Top<std::vector<MediaServer>>()->emplace_back();
        break;
      case kPath:
        Top<std::vector<std::string>>()->emplace_back();
        break;
      default:
        break;
    }
    return true;
  }
  bool boolean(bool) override { return Scalar("bool"); }
  bool number_integer(number_integer_t) override { return Scalar("number"); }
  bool number_unsigned(number_unsigned_t) override { return Scalar("number"); }
  bool number_float(number_float_t, const string_t&) override {
    return Scalar("number");
  }
  bool binary(binary_t&) override { return false; }

  // A string fills a text or a path element; anywhere else that is bound it is a mismatch, and in
  // a skipped place it does nothing.
  bool string(string_t& s) override {
    Expect e = Next();
    switch (e.what) {
      case kSkip:
        break;
      case kText:
        *e.text = s;
        break;
      case kPath:
        Top<std::vector<std::string>>()->push_back(s);
        break;
      default:
        Mismatch("string", e);
    }
    return true;
  }

  // Only the top-level object resets the document; a cluster or server object appends a fresh
  // record that the new frame fills. Any other object is pushed as kSkip, so everything inside it
  // binds to nothing.
  bool start_object(std::size_t) override {
    Expect e = Next();
    switch (e.what) {
      case kSet:
        have_doc_ = true;
        doc_ = ClustersSet();
        stack_.push_back({kSet, &doc_});
        break;
      case kCluster:
        stack_.push_back(
            {kCluster, &Top<std::vector<Cluster>>()->emplace_back()});
        break;
      case kServer:
        stack_.push_back(
            {kServer, &Top<std::vector<MediaServer>>()->emplace_back()});
        break;
      default:
        if (e.what != kSkip) Mismatch("object", e);
        stack_.push_back({kSkip, nullptr});
    }
    return true;
  }

  bool start_array(std::size_t) override {
    Expect e = Next();
    void* list = nullptr;
    switch (e.what) {
      // Clearing at the opening bracket makes a repeated list key replace the earlier list.
      case kClusterList:
        set()->clusters.clear();
        list = &set()->clusters;
        break;
      case kServerList:
        cluster()->media_servers.clear();
        list = &cluster()->media_servers;
        break;
      case kPathList:
        server()->media_bridges_rest_paths.clear();
        list = &server()->media_bridges_rest_paths;
        break;
      default:
        if (e.what != kSkip) Mismatch("array", e);
    }
    // An unbound array also gets a kSkip frame, so its elements are ignored.
    stack_.push_back({list ? e.what : kSkip, list});
    return true;
  }

  bool end_object() override { return Pop(); }
  bool end_array() override { return Pop(); }

  bool key(string_t& k) override {
    // The key is reset first, so an unknown key after a known one leaves Next() skipping its
    // value.
    Frame& f = stack_.back();
    f.key = "";
    static const char* kSetKeys[] = {"clusters"};
    static const char* kClusterKeys[] = {"mediaServers", "id", "name", "type"};
    static const char* kServerKeys[] = {"mediaBridgesRestPaths", "friendlyName",
                                        "serverAddress", "state"};
    auto match = [&](auto& names) {
      for (const char* n : names) {
        // Compares folded forms, so for instance "ID" and "Id" both match "id".
        if (Fold(k) == Fold(n)) f.key = n;
      }
    };
    if (f.what == kSet) match(kSetKeys);
    if (f.what == kCluster) match(kClusterKeys);
    if (f.what == kServer) match(kServerKeys);
    return true;
  }

  bool parse_error(std::size_t, const std::string&,
                   const nlohmann::detail::exception&) override {
    syntax_error_ = true;
    // Returning false stops the parse; result() then reports the syntax error whatever was bound.
    return false;
  }

 private:
  enum What {
    kSkip,
    kSet,
    kClusterList,
    kCluster,
    kServerList,
    kServer,
    kPathList,
    kPath,
    kText
  };
  struct Frame {
    What what;
    void* target;
    std::string key = "";  // field of the last key, in a bound object
  };
  struct Expect {
    What what;
    std::string* text = nullptr;
    std::string path = "";
    std::string type = "";
  };

  // Turns the two multibyte sequences into s and k, then lowercases byte by byte; e.g. a key
  // written with the first sequence before "tate" folds to "state".
  static std::string Fold(std::string s) {
    for (const char* from : {"\xC5\xBF", "\xE2\x84\xAA"}) {
      for (size_t i; (i = s.find(from)) != std::string::npos;) {
        s.replace(i, std::strlen(from), from[0] == '\xC5' ? "s" : "k");
      }
    }
    for (char& c : s) c = static_cast<char>(std::tolower(c));
    return s;
  }

  template <typename T>
  T* Top() {
    return static_cast<T*>(stack_.back().target);
  }
  ClustersSet* set() { return Top<ClustersSet>(); }
  Cluster* cluster() { return Top<Cluster>(); }
  MediaServer* server() { return Top<MediaServer>(); }

  // What the next value is bound to.
  Expect Next() {
    // An empty stack means the top-level value, with an empty path, so a top-level array gives
    // "cannot unmarshal array into value of type ClustersSet".
    if (stack_.empty()) return {kSet, nullptr, "", "ClustersSet"};
    Frame& f = stack_.back();
    const std::string& k = f.key;
    switch (f.what) {
      case kSet:
        if (k == "clusters") return {kClusterList, nullptr, k, "[]Cluster"};
        break;
      case kClusterList:
        return {kCluster, nullptr, "clusters", "Cluster"};
      case kCluster:
        if (k == "mediaServers") {
          return {kServerList, nullptr, "clusters.mediaServers",
                  "[]MediaServer"};
        }
        // Paths and types produce the decoder's texts, e.g. a number for "id" gives "cannot
        // unmarshal number into field clusters.id of type string".
        if (k == "id") return {kText, &cluster()->id, "clusters.id", "string"};
        if (k == "name") {
          return {kText, &cluster()->name, "clusters.name", "string"};
        }
        if (k == "type") {
          return {kText, &cluster()->type, "clusters.type", "string"};
        }
        break;
      case kServerList:
        return {kServer, nullptr, "clusters.mediaServers", "MediaServer"};
      case kServer: {
        // The path uses the field name key() stored, not the spelling in the document.
        std::string path = "clusters.mediaServers." + k;
        if (k == "mediaBridgesRestPaths") {
          return {kPathList, nullptr, path, "[]string"};
        }
        if (k == "friendlyName") {
          return {kText, &server()->friendly_name, path, "string"};
        }
        if (k == "serverAddress") {
          return {kText, &server()->server_address, path, "string"};
        }
        if (k == "state") return {kText, &server()->state, path, "string"};
        break;
      }
      case kPathList:
        return {kPath, nullptr, "clusters.mediaServers.mediaBridgesRestPaths",
                "string"};
      default:
        break;
    }
    // Unknown keys, skipped frames and anything inside them bind to nothing.
    return {kSkip};
  }

  bool Scalar(const char* kind) {
    Expect e = Next();
    // A bool or number is a mismatch wherever a value is bound, since no field takes one.
    if (e.what != kSkip) Mismatch(kind, e);
    return true;
  }

  void Mismatch(const char* kind, const Expect& e) {
    // Only the first mismatch in document order is reported, as the decoder does.
    if (!mismatch_.empty()) return;
    mismatch_ = std::string("cannot unmarshal ") + kind + " into " +
                (e.path.empty() ? "value" : "field " + e.path) + " of type " +
                e.type;
  }

  bool Pop() {
    // Every start pushes exactly one frame, so each end pops one.
    stack_.pop_back();
    return true;
  }

  std::vector<Frame> stack_;
  bool have_doc_ = false;
  ClustersSet doc_;
  std::string mismatch_;
  bool syntax_error_ = false;
};

Result<std::optional<ClustersSet>> Reference(const std::string& body) {
  RefBinder binder;
  // sax_parse's return value is not needed: a parse error was already recorded by parse_error().
  Json::sax_parse(body, &binder);
  return binder.result();
}

TEST(DirectoryDecoderDifferentialTest, AgreesWithIndependentParser) {
  DocGen gen(20261214);
  std::mt19937 cuts(7);
  int accepted = 0, rejected = 0, null_docs = 0;
  for (int i = 0; i < 3000; ++i) {
    std::string body = gen.Document();
    std::string want = Render(Reference(body));
    // Every generated document must be well-formed JSON; the comparison is about binding, not
    // syntax errors.
    ASSERT_NE(want, Render(Error("syntax error")))
        << "the generator wrote a malformed document: " << body;
    Result<std::optional<ClustersSet>> got = DecodeDirectory(body);
    ASSERT_EQ(Render(got), want) << body;

    DirectoryDecoder d;
    for (size_t at = 0; at < body.size();) {
      // Chunks of 1 to 9 bytes cut keys, escapes and multibyte characters at varied points, and
      // the result must not change.
      size_t n = 1 + cuts() % 9;
      d.Feed(std::string_view(body).substr(at, n));
      at += n;
    }
    ASSERT_EQ(Render(d.Finish(Status())), want) << "in chunks: " << body;

    // Counts each outcome for the checks below.
    if (!got.ok()) {
      ++rejected;
    } else if (!got.value()) {
      ++null_docs;
    } else {
      ++accepted;
    }
  }
  // The generator must exercise both outcomes, or the comparison says little.
  EXPECT_GT(accepted, 1000);
  EXPECT_GT(rejected, 300);
  EXPECT_GT(null_docs, 20);
}

}  // namespace
}  // namespace vindle

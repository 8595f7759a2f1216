// Fuzz helper: a directory document written from the fuzzer's bytes, so that
// the decoder's key matching and skipping are reached in depth: known keys
// in odd cases (ASCII, the long s for 's', a \u escape), repeated keys,
// unknown keys next to them with the Kelvin sign, values of every kind under
// known and unknown keys, texts with escapes, surrogates and invalid UTF-8,
// blanks between tokens, and now and then a byte that breaks the syntax.
// Each byte of the input is one choice; past its end every choice is 0.

#ifndef VINDLE_FUZZ_DIRECTORY_DOCUMENT_H_
#define VINDLE_FUZZ_DIRECTORY_DOCUMENT_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vindle::fuzz {

class DocumentWriter {
 public:
  explicit DocumentWriter(std::string_view choices) : choices_(choices) {}

  std::string Write() {
    Object(kSet);
    return out_;
  }

 private:
  enum Record { kSet, kCluster, kServer };

  uint8_t Choose() {
    return at_ < choices_.size() ? static_cast<uint8_t>(choices_[at_++]) : 0;
  }

  void Blank() {
    const uint8_t c = Choose();
    if (c >= 0xF8) out_ += " \n\t\r"[c & 3];
    if (c == 0xF7) out_ += static_cast<char>(Choose());  // anything at all
  }

  // A key of `record`, spelt one of several ways, or an unknown one.
  void Key(Record record) {
    static const char* const kKeys[3][4] = {
        {"clusters", "clusters", "clusters", "clusters"},
        {"mediaServers", "id", "name", "type"},
        {"mediaBridgesRestPaths", "friendlyName", "serverAddress", "state"},
    };
    static const char* const kUnknown[] = {"",
                                           "x",
                                           "ids",
                                           "\xE2\x84\xAA",
                                           "i",
                                           ("\xC4\xB1"
                                            "d"),
                                           "\xE2\x84\xAAind",
                                           "friendlyname ",
                                           "clust",
                                           "\\u0000id",
                                           ("media\xC5\xBF"
                                            "erver")};
    const uint8_t c = Choose();
    Blank();
    out_ += '"';
    if (c >= 0xE0) {
      out_ += kUnknown[c % (sizeof kUnknown / sizeof kUnknown[0])];
    } else {
      const std::string_view key = kKeys[record][c & 3];
      const uint8_t how = (c >> 2) & 7;
      const uint8_t mask = Choose();
      for (size_t i = 0; i < key.size(); ++i) {
        const char k = key[i];
        const bool pick = (mask >> (i & 7)) & 1;
        if (how == 1 && pick && k >= 'a' && k <= 'z') {
          out_ += static_cast<char>(k - 'a' + 'A');
        } else if (how == 2 && pick && k >= 'A' && k <= 'Z') {
          out_ += static_cast<char>(k - 'A' + 'a');
        } else if (how == 3 && (k == 's' || k == 'S')) {
          out_ += pick ? "\xC5\xBF" : "S";
        } else if (how == 4 && pick) {
          static const char kHex[] = "0123456789abcdef";
          out_ += "\\u00";
          out_ += kHex[(k >> 4) & 15];
          out_ += kHex[k & 15];
        } else {
          out_ += k;
        }
      }
    }
    out_ += '"';
    Blank();
    out_ += ':';
  }

  void Text() {
    static const char* const kTexts[] = {
        "",
        "ms-1.example",
        "wss://bridge.example:443/x",
        "a\\\"b\\\\c\\/\\b\\f\\n\\r\\t",
        "\\u00e9\\u20ac\\ud83d\\ude00",
        "lone \\ud800 and \\udc00 halves",
        "\\ud800\\u0041",
        "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80",
        "bad \xFF \xC0\xAF \xE2\x82 \xED\xA0\x80 bytes",
        "\xF4\x90\x80\x80",
        ("a text long enough to run over the edge of one chunk or another, "
         "and of a 64-byte block too: \xC3\xA9\\u00e9"),
    };
    const uint8_t c = Choose();
    out_ += '"';
    out_ += kTexts[c % (sizeof kTexts / sizeof kTexts[0])];
    if (c >= 0xF0) out_ += static_cast<char>(Choose());  // maybe a bad byte
    out_ += '"';
  }

  // A value of any kind.
  void Any() {
    static const char* const kScalars[] = {
        "0",    "-0.5e+3", "123456789", "1E9",  "true", "false",
        "null", "-12",     "3.25",      "1e-7", "-0",   "true",
        "null", "false",   "0.0",       "01"};  // the last one breaks the value
    const uint8_t c = Choose();
    Blank();
    const bool deeper = nest_ < kMaxNest;
    switch (c % 5) {
      case 0:
        Text();
        break;
      case 1:
      case 2:
        out_ += kScalars[(c >> 3) % (sizeof kScalars / sizeof kScalars[0])];
        break;
      case 3:
        out_ += '[';
        if (deeper) {
          ++nest_;
          for (int n = Choose() % 4, i = 0; i < n; ++i) {
            if (i) out_ += ',';
            Any();
          }
          --nest_;
        }
        out_ += ']';
        break;
      default:
        if (deeper && (c & 8)) {
          Object(static_cast<Record>(c % 3));
        } else {
          out_ += "{}";
        }
        break;
    }
    Blank();
  }

  // The value of a member of `record` whose key was its `which`-th known
  // one: mostly of the kind it takes, sometimes null or of any kind.
  void Value(Record record, uint8_t which) {
    const uint8_t c = Choose();
    if (c >= 0xD0 || nest_ >= kMaxNest) return Any();
    if (c >= 0xC0) {
      out_ += "null";
      return;
    }
    if (record != kSet && which != 0) return Text();
    ++nest_;
    out_ += '[';
    for (int n = c % 4, i = 0; i < n; ++i) {
      if (i) out_ += ',';
      Blank();
      const uint8_t e = Choose();
      if (e >= 0xE8) {
        Any();
      } else if (e >= 0xE0) {
        out_ += "null";
      } else if (record == kServer) {  // REST paths
        Text();
      } else {
        Object(record == kSet ? kCluster : kServer);
      }
      Blank();
    }
    out_ += ']';
    --nest_;
  }

  void Object(Record record) {
    ++nest_;
    Blank();
    out_ += '{';
    for (int n = Choose() % 6, i = 0; i < n; ++i) {
      if (i) out_ += ',';
      const uint8_t c =
          at_ < choices_.size() ? static_cast<uint8_t>(choices_[at_]) : 0;
      Key(record);
      if (c >= 0xE0) {
        Any();  // an unknown member's value
      } else {
        Value(record, c & 3);
      }
    }
    out_ += '}';
    Blank();
    --nest_;
  }

  static constexpr int kMaxNest = 12;
  int nest_ = 0;
  std::string_view choices_;
  size_t at_ = 0;
  std::string out_;
};

// The document the bytes `choices` write.
inline std::string DocumentFrom(std::string_view choices) {
  return DocumentWriter(choices).Write();
}

}  // namespace vindle::fuzz

#endif  // VINDLE_FUZZ_DIRECTORY_DOCUMENT_H_

// Test helper: pieces of generated JSON text (blanks, strings with escapes
// and UTF-8 of every length, numbers, any well-formed value), with valid
// UTF-8 and no unpaired surrogate escape, for the differential tests.
//
//   test::JsonGenerator gen(seed);
//   std::string doc = gen.Ws() + gen.AnyValue(3) + gen.Ws();

#ifndef VINDLE_TESTING_JSON_GENERATOR_H_
#define VINDLE_TESTING_JSON_GENERATOR_H_

#include <cstdint>
#include <iterator>
#include <random>
#include <string>

namespace vindle::test {

class JsonGenerator {
 public:
  // Equal seeds give equal sequences, so a failing case can be replayed from its seed.
  explicit JsonGenerator(uint32_t seed) : rng_(seed) {}

  // Uniform over 0 to n-1; n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // Pick(100) ranges over 0..99, so Chance(30) holds for 30 of the 100 values.
  bool Chance(int percent) { return Pick(100) < percent; }

  std::string Ws() {
    static const char* kWs[] = {" ", "\n", "\t", "\r\n", "  "};
    // 85 times in 100 there is no blank; otherwise one of the five is chosen, each equally likely.
    return Chance(85) ? "" : kWs[Pick(5)];
  }

  std::string Str() {
    static const char* kPieces[] = {
        "a",
        "host-01.example",
        " ",
        "\\\"",
        "\\\\",
        "\\/",
        "\\b",
        "\\f",
        "\\n",
        "\\r",
        "\\t",
        "\\u0000",
        "\\u001f",
        "\\u00e9",
        "\\u4E2D",
        "\\uFFFD",
        "\\ud83d\\ude00",
        "\\uDBFF\\uDFFF",
        "\xC3\xA9",
        "\xE4\xB8\xAD",
        "\xF0\x9F\x98\x80",
        "\xEF\xBF\xBD",
        "'",
        "\x7f",
        "wss://x:443/p",
        "\xC2\x80",
    };
    std::string out = "\"";
    // One string in four is forced empty. The rest get 0 to 11 pieces, so Pick(12) returning 0
    // also makes empty strings.
    int n = Pick(4) == 0 ? 0 : Pick(12);
    // Each piece is a whole escape or a whole UTF-8 sequence, and the surrogate escapes come in
    // pairs, so any concatenation stays valid.
    for (int i = 0; i < n; ++i) out += kPieces[Pick(std::size(kPieces))];
    return out + "\"";
  }

  std::string Number() {
    std::string out = Chance(30) ? "-" : "";
    // The integer part is 0 or 1..1000000, so it never has a leading zero.
    out += Chance(20) ? "0" : std::to_string(1 + Pick(1000000));
    // The fraction always has at least one digit, such as ".42". With an exponent, a whole number
    // reads like "-17.42e+5".
    if (Chance(30)) out += "." + std::to_string(Pick(100000));
    if (Chance(20)) {
      out += Chance(50) ? "e" : "E";
      if (Chance(50)) out += Chance(50) ? "+" : "-";
      out += std::to_string(Pick(99));
    }
    return out;
  }

  // Any well-formed value, for members no field takes.
  std::string AnyValue(int depth) {
    // At depth 0 only cases 0 to 5 can come (leaves and empty containers), so nesting stops after
    // `depth` levels.
    int r = Pick(depth > 0 ? 8 : 6);
    switch (r) {
      case 0:
        return Str();
      case 1:
        return Number();
      case 2:
        return "true";
      case 3:
        return "false";
      case 4:
        return "null";
      case 5:
        return Chance(50) ? "[]" : "{}";
      case 6: {
        std::string out = "[";
        // One to three elements, with commas only between them.
        for (int i = 0, n = 1 + Pick(3); i < n; ++i) {
          out += (i ? "," : "") + Ws() + AnyValue(depth - 1) + Ws();
        }
        return out + "]";
      }
      default: {
        std::string out = "{";
        for (int i = 0, n = 1 + Pick(3); i < n; ++i) {
          // Keys come from Str, so they are valid strings and may repeat within an object.
          out += (i ? "," : "") + Ws() + Str() + Ws() + ":" + Ws() +
                 AnyValue(depth - 1);
        }
        return out + "}";
      }
    }
  }

 protected:
  std::mt19937 rng_;
};

}  // namespace vindle::test

#endif  // VINDLE_TESTING_JSON_GENERATOR_H_

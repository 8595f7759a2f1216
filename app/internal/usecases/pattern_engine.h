// The pattern engine cluster selection needs: compile a pattern once, then
// ask of many texts whether some part of each matches. Re2PatternEngine
// (platform/regex/re2_pattern_engine.h) is the one for the tool; tests hand
// in fakes (testing/fake_pattern_engine.h).
//
//   Result<std::unique_ptr<Pattern>> p = engine.Compile(R"(bridge\.example)");
//   if (!p.ok()) return p.error();   // "error parsing regexp: ..."
//   if (p.value()->Search("wss://bridge.example:443")) ...

#ifndef VINDLE_USECASES_PATTERN_ENGINE_H_
#define VINDLE_USECASES_PATTERN_ENGINE_H_

#include <memory>
#include <string_view>

#include "app/internal/base/error.h"

namespace vindle {

// A compiled pattern. Immutable; safe to use from several threads.
class Pattern {
 public:
  virtual ~Pattern() = default;

  // Whether some part of `text` (possibly empty) matches the pattern.
  virtual bool Search(std::string_view text) const = 0;
};

class PatternEngine {
 public:
  virtual ~PatternEngine() = default;

  // The compiled `pattern`, or why it does not compile:
  //   error parsing regexp: <kind>: `<part of the pattern at fault>`
  // (the kinds and parts: re2_pattern_engine.h).
  virtual Result<std::unique_ptr<Pattern>> Compile(
      std::string_view pattern) = 0;
};

}  // namespace vindle

#endif  // VINDLE_USECASES_PATTERN_ENGINE_H_

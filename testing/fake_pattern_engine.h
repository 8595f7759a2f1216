// The fake of the pattern engine port (usecases/pattern_engine.h).

#ifndef VINDLE_TESTING_FAKE_PATTERN_ENGINE_H_
#define VINDLE_TESTING_FAKE_PATTERN_ENGINE_H_

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/usecases/pattern_engine.h"

namespace vindle::test {

// Treats a pattern as a plain text to look for; "!" patterns do not compile.
// Remembers what it compiled and searched.
class FakePatternEngine : public PatternEngine {
 public:
  std::vector<std::string> compiled;
  std::vector<std::string> searched;

  Result<std::unique_ptr<Pattern>> Compile(std::string_view pattern) override {
    compiled.emplace_back(pattern);
    if (pattern.starts_with("!")) {
      return Error("error parsing regexp: fake: `" + std::string(pattern) +
                   "`");
    }
    std::unique_ptr<Pattern> p =
        std::make_unique<Literal>(std::string(pattern), &searched);
    return p;
  }

 private:
  class Literal : public Pattern {
   public:
    Literal(std::string text, std::vector<std::string>* searched)
        : text_(std::move(text)), searched_(searched) {}
    bool Search(std::string_view text) const override {
      searched_->emplace_back(text);
      return text.find(text_) != std::string_view::npos;
    }

   private:
    std::string text_;
    std::vector<std::string>* searched_;
  };
};

}  // namespace vindle::test

#endif  // VINDLE_TESTING_FAKE_PATTERN_ENGINE_H_

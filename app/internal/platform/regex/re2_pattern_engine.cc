/*
 * Compiles patterns with RE2 and wraps them as Re2Pattern objects. Their Search first runs a
 * Boyer-Moore-Horspool scan for a literal that every match must hold, then asks RE2 for an
 * unanchored match. Compile builds the RE2 with error logging off. A refused pattern becomes a
 * message from CompileErrorKind and FaultyPart; otherwise RequiredLiteral's result goes to the
 * pattern. RequiredLiteral scans the pattern once and gives up on any metacharacter it cannot
 * follow.
 */
#include "app/internal/platform/regex/re2_pattern_engine.h"

#include <re2/re2.h>

#include <cstring>
#include <functional>
#include <optional>

#include "app/internal/base/ascii.h"
#include "app/internal/base/utf8.h"

namespace vindle {
namespace {

// The kind of fault in a compile error, in the tool's words.
const char* CompileErrorKind(RE2::ErrorCode code) {
  switch (code) {
    case RE2::ErrorBadEscape:
      return "invalid escape sequence";
    case RE2::ErrorBadCharClass:
      return "invalid character class";
    case RE2::ErrorBadCharRange:
      return "invalid character class range";
    case RE2::ErrorMissingBracket:
      return "missing closing ]";
    case RE2::ErrorMissingParen:
      return "missing closing )";
    case RE2::ErrorUnexpectedParen:
      return "unexpected )";
    case RE2::ErrorTrailingBackslash:
      return "trailing backslash at end of expression";
    case RE2::ErrorRepeatArgument:
      return "missing argument to repetition operator";
    case RE2::ErrorRepeatSize:
      return "invalid repeat count";
    case RE2::ErrorRepeatOp:
      return "invalid nested repetition operator";
    case RE2::ErrorBadPerlOp:
      return "invalid or unsupported Perl syntax";
    case RE2::ErrorBadUTF8:
      return "invalid UTF-8";
    case RE2::ErrorBadNamedCapture:
      return "invalid named capture";
    case RE2::ErrorPatternTooLarge:
      return "expression too large";
    // Any code not listed above gets this kind.
    default:
      return "internal error";
  }
}

// The part of the pattern at fault.
std::string FaultyPart(const RE2& re) {
  const std::string& pattern = re.pattern();
  switch (re.error_code()) {
    case RE2::ErrorMissingParen:
    case RE2::ErrorPatternTooLarge:
      return pattern;
    case RE2::ErrorBadUTF8: {
      // RE2 names no part for this kind: blame the rest of the pattern from
      // its first invalid byte.
      size_t at = utf8::FirstInvalid(pattern);
      // When no invalid byte is found, the whole pattern is shown.
      return at == std::string::npos ? pattern : pattern.substr(at);
    }
    default:
      return re.error_arg();
  }
}

Error CompileError(const RE2& re) {
  return Error("error parsing regexp: " +
               std::string(CompileErrorKind(re.error_code())) + ": `" +
               FaultyPart(re) + "`");
}

class Re2Pattern : public Pattern {
 public:
  Re2Pattern(std::unique_ptr<RE2> re, std::string required)
      : re_(std::move(re)), required_(std::move(required)) {
    // An empty literal means nothing is known, so no searcher is made and Search goes straight to
    // RE2.
    if (!required_.empty()) {
      searcher_.emplace(required_.data(), required_.data() + required_.size());
    }
  }
  // Copying is refused because a copied searcher would still point into the source's required_.
  Re2Pattern(const Re2Pattern&) = delete;
  Re2Pattern& operator=(const Re2Pattern&) = delete;

  bool Search(std::string_view text) const override {
    const char* end = text.data() + text.size();
    // The searcher returns end when the literal is absent; then no match can exist and RE2 is
    // skipped.
    if (searcher_.has_value() && (*searcher_)(text.data(), end).first == end) {
      return false;  // cannot match
    }
    // With no submatch array, RE2 only reports whether a match exists anywhere in the text.
    return re_->Match(re2::StringPiece(text.data(), text.size()), 0,
                      text.size(), RE2::UNANCHORED, nullptr, 0);
  }

 private:
  std::unique_ptr<RE2> re_;
  std::string required_;  // the searcher points into it
  std::optional<std::boyer_moore_horspool_searcher<const char*>> searcher_;
};

}  // namespace

Result<std::unique_ptr<Pattern>> Re2PatternEngine::Compile(
    std::string_view pattern) {
  RE2::Options options;  // UTF-8, RE2 syntax, case-sensitive
  // RE2 would otherwise log compile errors itself; here the error is returned instead.
  options.set_log_errors(false);
  auto re = std::make_unique<RE2>(
      re2::StringPiece(pattern.data(), pattern.size()), options);
  if (!re->ok()) return CompileError(*re);
  std::unique_ptr<Pattern> compiled = std::make_unique<Re2Pattern>(
      std::move(re), internal::RequiredLiteral(pattern));
  return compiled;
}

namespace internal {

std::string RequiredLiteral(std::string_view pattern) {
  std::string run, longest;
  for (size_t i = 0; i < pattern.size(); ++i) {
    const char c = pattern[i];
    // The c != 0 check keeps strchr from matching the terminating NUL of its set for a NUL byte in
    // the pattern.
    if (IsAsciiAlnum(c) || (c != 0 && std::strchr("_:/@=,%~-", c) != nullptr)) {
      run.push_back(c);
    } else if (c == '\\' && i + 1 < pattern.size() &&
               IsAsciiPunct(pattern[i + 1])) {
      // The escaped mark stands for itself, so it joins the run and the backslash is dropped:
      // "a\.b" gives "a.b".
      run.push_back(pattern[++i]);  // an escaped punctuation mark
    } else if (c == '.') {
      // An unescaped dot matches any one character, so it ends the current run; the longer of that
      // run and the best so far is kept.
      if (run.size() > longest.size()) longest = run;
      run.clear();
    } else {
      // Repetition, alternation, groups, classes, anchors, other escapes:
      // too much to follow here.
      return "";
    }
  }
  // The last run is compared too, and a tie keeps the earlier run: "ab.cde" gives "cde", "abc.de"
  // gives "abc", "ab.cd" gives "ab".
  return run.size() > longest.size() ? run : longest;
}

}  // namespace internal

}  // namespace vindle

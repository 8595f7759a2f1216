// The bridge's domain pattern, compiled once per run: the filter that the
// directory is read through and selection by pattern after it test their
// addresses with the one compiled pattern (selection.h).
//
//   DomainPattern pattern(engine);
//   const Result<std::unique_ptr<Pattern>>& p =
//       pattern.Compiled(cfg.bridge_domain_name);  // compiles
//   pattern.Compiled(cfg.bridge_domain_name);      // the same, not again
//
// Nothing is compiled before the first call, so that a run that tests no
// address never compiles (and never meets a compile error).

#ifndef VINDLE_USECASES_DOMAIN_PATTERN_H_
#define VINDLE_USECASES_DOMAIN_PATTERN_H_

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app/internal/base/error.h"
#include "app/internal/usecases/pattern_engine.h"

namespace vindle {

class DomainPattern {
 public:
  // `engine` must outlive this.
  explicit DomainPattern(PatternEngine& engine) : engine_(engine) {}
  DomainPattern(const DomainPattern&) = delete;
  DomainPattern& operator=(const DomainPattern&) = delete;

  // `text` compiled by the engine, or the engine's compile error. The first
  // call compiles; a later one with the same text returns the same result
  // (another text is compiled in its place). Valid until the next call with
  // another text or the end of this object.
  const Result<std::unique_ptr<Pattern>>& Compiled(std::string_view text);

 private:
  PatternEngine& engine_;
  std::string text_;  // what compiled_ was compiled from
  std::optional<Result<std::unique_ptr<Pattern>>> compiled_;
};

}  // namespace vindle

#endif  // VINDLE_USECASES_DOMAIN_PATTERN_H_

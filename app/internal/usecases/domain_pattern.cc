#include "app/internal/usecases/domain_pattern.h"

namespace vindle {

const Result<std::unique_ptr<Pattern>>& DomainPattern::Compiled(
    std::string_view text) {
  if (!compiled_.has_value() || text != text_) {
    compiled_.reset();  // the old pattern goes before the new one is made
    compiled_.emplace(engine_.Compile(text));
    text_ = text;
  }
  return *compiled_;
}

}  // namespace vindle

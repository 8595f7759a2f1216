/*
 * Builds wrapped errors and searches an error's cause chain for a kind.
 */
#include "app/internal/base/error.h"

namespace vindle {

Error Error::Wrap(std::string_view prefix, Error cause) {
  std::string text;
  text.reserve(prefix.size() + cause.text_.size());
  text.append(prefix);
  text.append(cause.text_);
  Error e(std::move(text));
  e.cause_ = std::make_shared<const Error>(std::move(cause));
  return e;
}

bool Error::Is(Kind kind) const {
  // Walks from this error through each cause until nullptr, so a kind on any wrapped error counts.
  for (const Error* e = this; e != nullptr; e = e->cause()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace vindle

// Test helper: the JSON scanner run over a body fed in pieces, as the unit
// tests and the fuzz targets drive it.
//
//   json::Scanner s;
//   const bool ended = test::ScanInPieces(
//       s, body, [](size_t at) { return 7; },      // the piece at byte `at`
//       [&](json::Event e) { ...; return true; });  // false: stop here

#ifndef VINDLE_TESTING_JSON_PIECES_H_
#define VINDLE_TESTING_JSON_PIECES_H_

#include <cstddef>
#include <memory>
#include <string_view>
#include <vector>

#include "app/internal/json/scanner.h"

namespace vindle::test {

// Feeds `body` to `s` piece by piece, `next_size(at)` giving the size (at
// least 1) of the piece that starts at byte `at`, the rest of the body when
// larger, and hands each event but kNeedMore to `on_event` until kDone,
// kError or `on_event` returning false ends the scan. When the body runs
// out first, ends the input and hands on what that brings. Returns whether
// the scan ended; false: the body was cut short.
//
// Each piece lies in an allocation of its own, kept until the scan ends (the
// scanner's views, records among them, may point into any of them), so that
// a sanitizer sees a read past a piece.
template <typename NextSize, typename OnEvent>
bool ScanInPieces(json::Scanner& s, std::string_view body, NextSize next_size,
                  OnEvent on_event) {
  auto drain = [&]() {
    for (json::Event e; (e = s.Next()) != json::Event::kNeedMore;) {
      if (!on_event(e) || e == json::Event::kDone || e == json::Event::kError) {
        return false;
      }
    }
    return true;
  };
  std::vector<std::unique_ptr<char[]>> pieces;
  for (size_t at = 0; at < body.size();) {
    const std::string_view part = body.substr(at, next_size(at));
    at += part.size();
    pieces.push_back(std::make_unique<char[]>(part.size()));
    part.copy(pieces.back().get(), part.size());
    s.Feed(std::string_view(pieces.back().get(), part.size()));
    if (!drain()) return true;
  }
  s.Feed({});
  s.EndOfInput();
  return !drain();
}

}  // namespace vindle::test

#endif  // VINDLE_TESTING_JSON_PIECES_H_

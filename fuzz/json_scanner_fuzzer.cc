// Fuzz target for the JSON scanner. For any bytes:
//   - no crash, no read past the input (AddressSanitizer, UBSan);
//   - the events are the same however the bytes are cut into chunks (sizes
//     taken from the input);
//   - every text an event shows is well-formed UTF-8;
//   - skipping values (those of keys of odd length) gives the events of the
//     full scan with each skipped value folded into one event, and the same
//     end: done, the same syntax error, or cut short.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/base/utf8.h"
#include "app/internal/json/scanner.h"

namespace {

using vindle::json::Event;

struct Item {
  Event event;
  std::string text;  // for kKey and kString
  Event skipped = Event::kNull;
  bool operator==(const Item&) const = default;
};

struct Run {
  std::vector<Item> items;
  std::string end;  // "done", "cut" or the syntax error
  bool operator==(const Run&) const = default;
};

Run Scan(std::string_view body, bool skip_odd_keys, uint32_t seed,
         bool chunked) {
  vindle::json::Scanner s;
  Run run;
  auto drain = [&]() {
    for (;;) {
      const Event e = s.Next();
      if (e == Event::kNeedMore) return true;
      if (e == Event::kDone) {
        run.end = "done";
        return false;
      }
      if (e == Event::kError) {
        run.end = s.error();
        return false;
      }
      Item item{e, "", Event::kNull};
      if (e == Event::kKey || e == Event::kString) {
        item.text = std::string(s.text());
        if (vindle::utf8::FirstInvalid(item.text) != std::string_view::npos) {
          std::abort();
        }
      }
      if (e == Event::kSkipped) item.skipped = s.skipped_kind();
      if (e == Event::kKey && skip_odd_keys && s.text().size() % 2 == 1) {
        s.SkipValue();
      }
      run.items.push_back(std::move(item));
    }
  };
  bool more = true;
  for (size_t at = 0; more && at < body.size();) {
    size_t n = body.size() - at;
    if (chunked) {
      seed = seed * 1103515245u + 12345u;
      n = 1 + (seed >> 16) % 97;
    }
    s.Feed(body.substr(at, n));
    more = drain();
    at += n;
  }
  if (more) {
    s.Feed({});
    s.EndOfInput();
    drain();
    if (run.end.empty()) run.end = "cut";
  }
  return run;
}

// The full scan's events with the value of every key of odd length folded
// into one kSkipped event.
std::vector<Item> Fold(const std::vector<Item>& items) {
  std::vector<Item> out;
  for (size_t i = 0; i < items.size(); ++i) {
    out.push_back(items[i]);
    if (items[i].event != Event::kKey || items[i].text.size() % 2 == 0 ||
        i + 1 == items.size()) {
      continue;
    }
    const Item& first = items[++i];
    out.push_back({Event::kSkipped, "", first.event});
    if (first.event != Event::kBeginObject &&
        first.event != Event::kBeginArray) {
      continue;
    }
    for (int depth = 1; depth > 0 && i + 1 < items.size();) {
      const Event e = items[++i].event;
      if (e == Event::kBeginObject || e == Event::kBeginArray) ++depth;
      if (e == Event::kEndObject || e == Event::kEndArray) --depth;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const uint32_t seed = size > 0 ? data[0] : 1;
  const Run whole = Scan(body, false, seed, false);
  if (Scan(body, false, seed, true) != whole) std::abort();

  const Run skipping = Scan(body, true, seed, true);
  if (skipping.end != whole.end) std::abort();
  // A run that ended early stops in the middle of a value; compare the
  // events of complete runs only.
  if (whole.end == "done" && skipping.items != Fold(whole.items)) std::abort();
  return 0;
}

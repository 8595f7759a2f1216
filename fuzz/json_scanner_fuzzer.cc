// Fuzz target for the JSON scanner. For any bytes:
//   - no crash, no read past the input or past a chunk (AddressSanitizer,
//     UBSan);
//   - the events are the same however the bytes are cut into chunks (sizes
//     taken from the input);
//   - every text an event shows is well-formed UTF-8;
//   - skipping (SkipValue after keys of odd length, SkipRest after every
//     fourth event when it opens a container) gives the events of the full
//     scan with each skipped value folded into one event and each skipped
//     rest dropped, and the same end: done, the same syntax error, or cut
//     short;
//   - a budget (taken from the input) gives the events up to the first key
//     or string longer than the budget, then the budget's failure; with no
//     such text, the same run (or the failure, inside a text the run never
//     finished). Texts being skipped are not limited.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "app/internal/base/utf8.h"
#include "app/internal/json/scanner.h"
#include "testing/json_pieces.h"

namespace {

using vindle::json::Event;

void Check(bool ok) {
  if (!ok) std::abort();
}

struct Item {
  Event event;
  std::string text;  // for kKey and kString
  Event skipped = Event::kNull;
  bool operator==(const Item&) const = default;
};

struct Events {
  std::vector<Item> items;
  std::string end;  // "done", "cut" or the syntax error
  bool operator==(const Events&) const = default;
};

bool Opens(Event e) {
  return e == Event::kBeginObject || e == Event::kBeginArray;
}
bool Closes(Event e) { return e == Event::kEndObject || e == Event::kEndArray; }
bool HasText(Event e) { return e == Event::kKey || e == Event::kString; }

// Whether the skipping scan skips the rest of the container whose opening
// event is the `n`th event of its run (counting from 1).
bool SkipsRest(size_t n) { return n % 4 == 0; }

struct Options {
  bool skip = false;        // SkipValue and SkipRest as described above
  bool chunked = false;     // pieces of 1 to 97 bytes, sizes from `seed`
  size_t limit = SIZE_MAX;  // SetBudget
};

Events Scan(std::string_view body, const Options& o, uint32_t seed) {
  vindle::json::Scanner s;
  vindle::json::Records records;
  records.SetBudget(o.limit);
  s.Use(&records);
  Events run;
  const bool ended = vindle::test::ScanInPieces(
      s, body,
      [&](size_t at) {
        if (!o.chunked) return body.size() - at;
        seed = seed * 1103515245u + 12345u;
        return size_t{1 + (seed >> 16) % 97};
      },
      [&](Event e) {
        if (e == Event::kDone) {
          run.end = "done";
          return true;
        }
        if (e == Event::kError) {
          run.end = s.error();
          return true;
        }
        Item item{e, "", Event::kNull};
        if (HasText(e)) {
          item.text = std::string(s.text());
          Check(vindle::utf8::FirstInvalid(item.text) ==
                std::string_view::npos);
        }
        if (e == Event::kSkipped) item.skipped = s.skipped_kind();
        run.items.push_back(std::move(item));
        if (!o.skip) return true;
        if (e == Event::kKey && s.text().size() % 2 == 1) s.SkipValue();
        if (Opens(e) && SkipsRest(run.items.size())) s.SkipRest();
        return true;
      });
  if (!ended) run.end = "cut";
  return run;
}

// Index of the event that ends the container opened at items[i] (or the
// end of `items`).
size_t EndOf(const std::vector<Item>& items, size_t i) {
  for (int depth = 1; depth > 0 && i + 1 < items.size();) {
    const Event e = items[++i].event;
    if (Opens(e)) ++depth;
    if (Closes(e)) --depth;
  }
  return i;
}

// The full scan's events as the skipping scan must give them.
std::vector<Item> Fold(const std::vector<Item>& items) {
  std::vector<Item> out;
  for (size_t i = 0; i < items.size(); ++i) {
    out.push_back(items[i]);
    if (Opens(items[i].event) && SkipsRest(out.size())) {
      i = EndOf(items, i);
      continue;
    }
    if (items[i].event != Event::kKey || items[i].text.size() % 2 == 0 ||
        i + 1 == items.size()) {
      continue;
    }
    const Item& first = items[++i];
    out.push_back({Event::kSkipped, "", first.event});
    if (Opens(first.event)) i = EndOf(items, i);
  }
  return out;
}

// Whether `limited` is what a scan with a budget of `limit` bytes gives,
// when the same scan without it gives `items` and then `end`.
bool LimitedMatches(const std::vector<Item>& items, const std::string& end,
                    const Events& limited, size_t limit) {
  const std::string failure = "records over budget";
  for (size_t i = 0; i < items.size(); ++i) {
    if (HasText(items[i].event) && items[i].text.size() > limit) {
      return limited.end == failure &&
             std::equal(limited.items.begin(), limited.items.end(),
                        items.begin(), items.begin() + i) &&
             limited.items.size() == i;
    }
  }
  return limited.items == items &&
         (limited.end == end || (end != "done" && limited.end == failure));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view body(reinterpret_cast<const char*>(data), size);
  const uint32_t seed = size > 0 ? data[0] : 1;
  const size_t limit = size > 0 ? (data[size - 1] + size) % 48 : 0;

  const Events whole = Scan(body, {}, seed);
  Check(Scan(body, {.chunked = true}, seed) == whole);

  const Events skipping = Scan(body, {.skip = true, .chunked = true}, seed);
  Check(skipping.end == whole.end);
  // A run that ended early stops in the middle of a value; compare the
  // events of complete runs only.
  const std::vector<Item> folded = Fold(whole.items);
  if (whole.end == "done") Check(skipping.items == folded);

  const Events limited = Scan(body, {.chunked = true, .limit = limit}, seed);
  Check(LimitedMatches(whole.items, whole.end, limited, limit));
  if (whole.end == "done") {
    const Events limited_skipping =
        Scan(body, {.skip = true, .chunked = true, .limit = limit}, seed);
    Check(LimitedMatches(folded, whole.end, limited_skipping, limit));
  }
  return 0;
}

#include "app/internal/platform/clusters_decoder.h"

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vindle {
namespace {

constexpr size_t kMaxDepth = 10000;

// What a value is decoded into. Values of kNone are only checked for
// well-formedness.
enum Field : uint8_t {
  kNone,
  kRoot,           // the document: ClustersSet
  kClusters,       // ClustersSet.clusters
  kCluster,        // one element of it
  kMediaServers,   // Cluster.media_servers
  kMediaServer,    // one element of it
  kClusterId,      // Cluster.id
  kClusterName,    // Cluster.name
  kClusterType,    // Cluster.type
  kRestPaths,      // MediaServer.media_bridges_rest_paths
  kRestPath,       // one element of it
  kFriendlyName,   // MediaServer.friendly_name
  kServerAddress,  // MediaServer.server_address
  kState,          // MediaServer.state
};

// How a field is named in a type-mismatch text: its path of keys and type.
struct FieldName {
  const char* path;
  const char* type;
};

constexpr FieldName kFieldNames[] = {
    {"", ""},
    {"", "ClustersSet"},
    {"clusters", "[]Cluster"},
    {"clusters", "Cluster"},
    {"clusters.mediaServers", "[]MediaServer"},
    {"clusters.mediaServers", "MediaServer"},
    {"clusters.id", "string"},
    {"clusters.name", "string"},
    {"clusters.type", "string"},
    {"clusters.mediaServers.mediaBridgesRestPaths", "[]string"},
    {"clusters.mediaServers.mediaBridgesRestPaths", "string"},
    {"clusters.mediaServers.friendlyName", "string"},
    {"clusters.mediaServers.serverAddress", "string"},
    {"clusters.mediaServers.state", "string"},
};

struct Key {
  std::string_view name;
  Field field;
};

constexpr Key kSetKeys[] = {{"clusters", kClusters}};
constexpr Key kClusterKeys[] = {{"mediaServers", kMediaServers},
                                {"id", kClusterId},
                                {"name", kClusterName},
                                {"type", kClusterType}};
constexpr Key kServerKeys[] = {{"mediaBridgesRestPaths", kRestPaths},
                               {"friendlyName", kFriendlyName},
                               {"serverAddress", kServerAddress},
                               {"state", kState}};

char AsciiLower(char c) { return c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c; }

// True when `key` equals the ASCII `name` under simple case folding: ASCII
// letters in either case, U+017F LATIN SMALL LETTER LONG S for 's' and
// U+212A KELVIN SIGN for 'k'.
bool FoldedEqual(std::string_view key, std::string_view name) {
  size_t i = 0;
  for (char n : name) {
    if (i >= key.size()) return false;
    char want = AsciiLower(n);
    if (AsciiLower(key[i]) == want) {
      i += 1;
    } else if (want == 's' && key.compare(i, 2, "\xC5\xBF") == 0) {
      i += 2;
    } else if (want == 'k' && key.compare(i, 3, "\xE2\x84\xAA") == 0) {
      i += 3;
    } else {
      return false;
    }
  }
  return i == key.size();
}

template <size_t N>
Field MatchKey(const Key (&keys)[N], std::string_view key) {
  for (const Key& k : keys) {
    if (key == k.name) return k.field;
  }
  for (const Key& k : keys) {
    if (FoldedEqual(key, k.name)) return k.field;
  }
  return kNone;
}

// The offending byte as shown in a syntax error: the character with that
// code point in single quotes, with control characters (and the invisible
// U+00A0 and U+00AD) escaped.
std::string QuoteChar(uint8_t c) {
  switch (c) {
    case '\'':
      return "'\\''";
    case '\\':
      return "'\\\\'";
    case '\a':
      return "'\\a'";
    case '\b':
      return "'\\b'";
    case '\f':
      return "'\\f'";
    case '\n':
      return "'\\n'";
    case '\r':
      return "'\\r'";
    case '\t':
      return "'\\t'";
    case '\v':
      return "'\\v'";
  }
  char buf[16];
  if (c < 0x20 || c == 0x7f) {
    std::snprintf(buf, sizeof buf, "'\\x%02x'", c);
  } else if (c < 0x80) {
    std::snprintf(buf, sizeof buf, "'%c'", c);
  } else if (c <= 0xA0 || c == 0xAD) {
    std::snprintf(buf, sizeof buf, "'\\u00%02x'", c);
  } else {
    std::snprintf(buf, sizeof buf, "'%c%c'", 0xC0 | (c >> 6),
                  0x80 | (c & 0x3F));
  }
  return buf;
}

bool IsSpace(uint8_t c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool IsDigit(uint8_t c) { return c >= '0' && c <= '9'; }

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Length of the UTF-8 sequence that `lead` starts, or 0 when no well-formed
// sequence starts with it.
int SequenceLength(uint8_t lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;
}

// Whether `c` may follow `lead` as the second byte of a sequence (no overlong
// forms, no surrogates, nothing above U+10FFFF).
bool SecondByteOk(uint8_t lead, uint8_t c) {
  switch (lead) {
    case 0xE0:
      return c >= 0xA0 && c <= 0xBF;
    case 0xED:
      return c >= 0x80 && c <= 0x9F;
    case 0xF0:
      return c >= 0x90 && c <= 0xBF;
    case 0xF4:
      return c >= 0x80 && c <= 0x8F;
    default:
      return c >= 0x80 && c <= 0xBF;
  }
}

// Length of the well-formed UTF-8 sequence at p (which holds a byte >= 0x80),
// or 0 when there is none or it does not end before `end`.
int WholeSequence(const char* p, const char* end) {
  const uint8_t* u = reinterpret_cast<const uint8_t*>(p);
  int n = SequenceLength(u[0]);
  if (n == 0 || end - p < n || !SecondByteOk(u[0], u[1])) return 0;
  for (int i = 2; i < n; ++i) {
    if ((u[i] & 0xC0) != 0x80) return 0;
  }
  return n;
}

// First byte in [p, end) that a decoded string must look at: '"', '\\', a
// control character or a byte >= 0x80.
const char* FindSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i space = _mm_set1_epi8(0x20);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // Signed compare: bytes >= 0x80 are negative, so below 0x20 too.
    __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmplt_epi8(v, space));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    uint8_t c = *p;
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
  }
  return end;
}

// First byte in [p, end) that a skipped string must look at: '"', '\\' or a
// control character.
const char* FindSkipSpecial(const char* p, const char* end) {
#if defined(__SSE2__)
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i backslash = _mm_set1_epi8('\\');
  const __m128i control = _mm_set1_epi8(0x1F);
  while (end - p >= 16) {
    __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    __m128i hit = _mm_or_si128(
        _mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
        _mm_cmpeq_epi8(_mm_max_epu8(v, control), control));
    int mask = _mm_movemask_epi8(hit);
    if (mask != 0) return p + __builtin_ctz(mask);
    p += 16;
  }
#endif
  for (; p < end; ++p) {
    uint8_t c = *p;
    if (c == '"' || c == '\\' || c < 0x20) return p;
  }
  return end;
}

constexpr char kReplacement[] = "\xEF\xBF\xBD";  // U+FFFD

void AppendRune(std::string* s, uint32_t r) {
  if (r < 0x80) {
    s->push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    s->push_back(static_cast<char>(0xC0 | (r >> 6)));
    s->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    s->push_back(static_cast<char>(0xE0 | (r >> 12)));
    s->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    s->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    s->push_back(static_cast<char>(0xF0 | (r >> 18)));
    s->push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    s->push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    s->push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Moves the elements of `from` into `to`, which ends up at their exact size;
// `from` keeps its capacity for the next list.
template <typename T>
void MoveExact(std::vector<T>* from, std::vector<T>* to) {
  std::vector<T> exact;
  exact.reserve(from->size());
  for (T& x : *from) exact.push_back(std::move(x));
  from->clear();
  *to = std::move(exact);
}

}  // namespace

// A resumable scanner for one JSON value with the binder folded in: each
// value is bound to its field as soon as it starts, so the records fill while
// the body arrives. Containers are tracked on an explicit stack, so depth
// costs no native stack.
struct ClustersDecoder::Impl {
  enum State : uint8_t {
    kValue,         // a value must start here
    kValueOrClose,  // just after '['
    kKeyOrClose,    // just after '{'
    kKey,           // after ',' in an object
    kColon,         // after a key
    kNext,          // after a value inside a container
    kString,
    kNumber,
    kLiteral,
    kDone,    // the first value is complete
    kFailed,  // syntax error
  };

  enum NumberState : uint8_t {
    kNeg,        // after '-'
    kZero,       // after a leading '0'
    kInt,        // in the integer digits
    kDot,        // after '.'
    kFraction,   // in the fraction digits
    kExp,        // after 'e' or 'E'
    kExpSign,    // after the exponent's sign
    kExpDigits,  // in the exponent digits
  };

  // A container that is being bound; those of skipped values are not kept.
  struct Frame {
    Field field;
    void* target;
  };

  bool Feed(const char* p, const char* end);
  Result<std::optional<ClustersSet>> Finish(const Status& read_error);

  void Fail(uint8_t c, const std::string& context) {
    syntax_error_ = "invalid character " + QuoteChar(c) + " " + context;
    state_ = kFailed;
  }

  void Mismatch(const char* kind, Field f) {
    if (!mismatch_.empty()) return;
    const FieldName& n = kFieldNames[f];
    mismatch_ = std::string("cannot unmarshal ") + kind + " into ";
    mismatch_ += n.path[0] == '\0' ? std::string("value")
                                   : std::string("field ") + n.path;
    mismatch_ += std::string(" of type ") + n.type;
  }

  template <typename T>
  T* Target() {
    return static_cast<T*>(frames_[kinds_.size() - 1].target);
  }

  Field ValueField();
  void BeginValue(const char*& p);
  void Open(uint8_t c, Field f);
  void Close();
  void BeginString(Field f);
  void BeginKey();
  void EndString();
  void EndValue() { state_ = kinds_.empty() ? kDone : kNext; }
  void Null(Field f);

  const char* InString(const char* p, const char* end);
  const char* DecodeRun(const char* p, const char* end);
  void StringByte(uint8_t c);
  const char* InNumber(const char* p, const char* end);
  const char* InLiteral(const char* p, const char* end);

  State state_ = kValue;
  bool started_ = false;  // a non-blank byte was met

  std::vector<uint8_t> kinds_;  // '{' or '[' for every open container
  Frame frames_[8];             // bound containers: the first bound_ levels
  size_t bound_ = 0;
  Field member_ = kNone;  // field of the key just read in a bound object

  // String in progress.
  std::string* out_ = nullptr;  // decoded text goes here; null: only checked
  bool in_key_ = false;
  uint8_t escape_ = 0;  // 0 none, 1 after '\\', 2..5 after "\u" + hex digits
  uint32_t unit_ = 0;   // the \u code unit read so far
  uint32_t high_ = 0;   // a high surrogate escape waiting for its low half
  uint8_t partial_[4];  // an unfinished UTF-8 sequence
  uint8_t partial_len_ = 0;
  uint8_t partial_need_ = 0;
  std::string key_;

  NumberState number_ = kZero;
  const char* literal_ = nullptr;  // "true", "false" or "null"
  size_t literal_pos_ = 0;

  // The "mediaServers" list of the cluster being bound and the
  // "mediaBridgesRestPaths" list of the server being bound fill here, and
  // move to their record at their exact size when they close: no growth
  // slack stays in the records.
  std::vector<MediaServer> servers_;
  std::vector<std::string> paths_;

  bool have_doc_ = false;
  ClustersSet doc_;
  std::string mismatch_;  // the first type mismatch, if any
  std::string syntax_error_;
};

Field ClustersDecoder::Impl::ValueField() {
  size_t depth = kinds_.size();
  if (depth == 0) return kRoot;
  if (depth != bound_) return kNone;
  switch (frames_[depth - 1].field) {
    case kClusters:
      return kCluster;
    case kMediaServers:
      return kMediaServer;
    case kRestPaths:
      return kRestPath;
    default:
      return member_;
  }
}

void ClustersDecoder::Impl::BeginValue(const char*& p) {
  uint8_t c = *p;
  Field f = ValueField();
  started_ = true;
  switch (c) {
    case '{':
    case '[':
      ++p;
      Open(c, f);
      return;
    case '"':
      ++p;
      BeginString(f);
      return;
    case 't':
    case 'f':
      ++p;
      if (f != kNone) Mismatch("bool", f);
      literal_ = c == 't' ? "true" : "false";
      literal_pos_ = 1;
      state_ = kLiteral;
      return;
    case 'n':
      ++p;
      Null(f);
      literal_ = "null";
      literal_pos_ = 1;
      state_ = kLiteral;
      return;
    case '-':
      number_ = kNeg;
      break;
    case '0':
      number_ = kZero;
      break;
    default:
      if (c < '1' || c > '9') {
        Fail(c, "looking for beginning of value");
        return;
      }
      number_ = kInt;
      break;
  }
  ++p;
  if (f != kNone) Mismatch("number", f);
  state_ = kNumber;
}

void ClustersDecoder::Impl::Open(uint8_t c, Field f) {
  void* target = nullptr;
  if (c == '{') {
    switch (f) {
      case kNone:
        break;
      case kRoot:
        have_doc_ = true;
        target = &doc_;
        break;
      case kCluster:
        target = &Target<std::vector<Cluster>>()->emplace_back();
        break;
      case kMediaServer:
        target = &Target<std::vector<MediaServer>>()->emplace_back();
        break;
      default:
        Mismatch("object", f);
    }
  } else {
    switch (f) {
      case kNone:
        break;
      case kClusters:
        target = &Target<ClustersSet>()->clusters;
        break;
      case kMediaServers:
        target = &servers_;
        break;
      case kRestPaths:
        target = &paths_;
        break;
      default:
        Mismatch("array", f);
    }
  }
  kinds_.push_back(c);
  if (kinds_.size() > kMaxDepth) {
    Fail(c, "exceeded max depth");
    return;
  }
  if (target != nullptr) {
    frames_[bound_] = Frame{f, target};
    ++bound_;
    // A repeated key replaces the earlier list.
    if (f == kClusters) doc_.clusters.clear();
  }
  state_ = c == '{' ? kKeyOrClose : kValueOrClose;
}

void ClustersDecoder::Impl::Close() {
  size_t depth = kinds_.size();
  if (bound_ == depth) {
    void* parent = depth >= 2 ? frames_[depth - 2].target : nullptr;
    switch (frames_[depth - 1].field) {
      case kMediaServers:
        MoveExact(&servers_, &static_cast<Cluster*>(parent)->media_servers);
        break;
      case kRestPaths:
        MoveExact(&paths_,
                  &static_cast<MediaServer*>(parent)->media_bridges_rest_paths);
        break;
      default:
        break;
    }
    --bound_;
  }
  kinds_.pop_back();
  EndValue();
}

void ClustersDecoder::Impl::Null(Field f) {
  switch (f) {
    case kClusters:
      Target<ClustersSet>()->clusters.clear();
      break;
    case kMediaServers:
      Target<Cluster>()->media_servers.clear();
      break;
    case kRestPaths:
      Target<MediaServer>()->media_bridges_rest_paths.clear();
      break;
    case kCluster:
      Target<std::vector<Cluster>>()->emplace_back();
      break;
    case kMediaServer:
      Target<std::vector<MediaServer>>()->emplace_back();
      break;
    case kRestPath:
      Target<std::vector<std::string>>()->emplace_back();
      break;
    default:  // the document stays absent; a text keeps what it had
      break;
  }
}

void ClustersDecoder::Impl::BeginString(Field f) {
  std::string* out = nullptr;
  switch (f) {
    case kNone:
      break;
    case kClusterId:
      out = &Target<Cluster>()->id;
      break;
    case kClusterName:
      out = &Target<Cluster>()->name;
      break;
    case kClusterType:
      out = &Target<Cluster>()->type;
      break;
    case kFriendlyName:
      out = &Target<MediaServer>()->friendly_name;
      break;
    case kServerAddress:
      out = &Target<MediaServer>()->server_address;
      break;
    case kState:
      out = &Target<MediaServer>()->state;
      break;
    case kRestPath:
      out = &Target<std::vector<std::string>>()->emplace_back();
      break;
    default:
      Mismatch("string", f);
  }
  if (out != nullptr) out->clear();
  out_ = out;
  in_key_ = false;
  state_ = kString;
}

void ClustersDecoder::Impl::BeginKey() {
  bool bound = kinds_.size() == bound_;
  if (bound) key_.clear();
  out_ = bound ? &key_ : nullptr;
  in_key_ = true;
  state_ = kString;
}

void ClustersDecoder::Impl::EndString() {
  if (!in_key_) {
    EndValue();
    return;
  }
  member_ = kNone;
  if (out_ != nullptr) {
    switch (frames_[kinds_.size() - 1].field) {
      case kRoot:
        member_ = MatchKey(kSetKeys, key_);
        break;
      case kCluster:
        member_ = MatchKey(kClusterKeys, key_);
        break;
      case kMediaServer:
        member_ = MatchKey(kServerKeys, key_);
        break;
      default:
        break;
    }
  }
  state_ = kColon;
}

// Copies the longest stretch at p that needs no decoding: printable ASCII
// and whole well-formed UTF-8 sequences.
const char* ClustersDecoder::Impl::DecodeRun(const char* p, const char* end) {
  const char* run = p;
  for (;;) {
    p = FindSpecial(p, end);
    if (p == end || static_cast<uint8_t>(*p) < 0x80) break;
    // Non-ASCII letters come in runs: stay here while they last.
    int n;
    while ((n = WholeSequence(p, end)) > 0) {
      p += n;
      if (p == end || static_cast<uint8_t>(*p) < 0x80) break;
    }
    if (n == 0) break;
  }
  out_->append(run, p - run);
  return p;
}

const char* ClustersDecoder::Impl::InString(const char* p, const char* end) {
  while (p < end) {
    if (escape_ == 0 && high_ == 0 && partial_len_ == 0) {
      p = out_ != nullptr ? DecodeRun(p, end) : FindSkipSpecial(p, end);
      if (p == end) break;
    }
    StringByte(static_cast<uint8_t>(*p++));
    if (state_ != kString) break;
  }
  return p;
}

// One byte of a string, whatever state the string is in. The exact rules
// live here; DecodeRun only skips ahead over bytes that need nothing.
void ClustersDecoder::Impl::StringByte(uint8_t c) {
  if (partial_len_ > 0) {
    bool fits =
        partial_len_ == 1 ? SecondByteOk(partial_[0], c) : (c & 0xC0) == 0x80;
    if (fits) {
      partial_[partial_len_++] = c;
      if (partial_len_ == partial_need_) {
        out_->append(reinterpret_cast<char*>(partial_), partial_len_);
        partial_len_ = 0;
      }
      return;
    }
    // No byte of a broken sequence starts a well-formed one: each becomes
    // U+FFFD, and c is looked at on its own.
    for (int i = 0; i < partial_len_; ++i) out_->append(kReplacement);
    partial_len_ = 0;
  }

  if (escape_ == 1) {
    char decoded;
    switch (c) {
      case '"':
      case '\\':
      case '/':
        decoded = static_cast<char>(c);
        break;
      case 'b':
        decoded = '\b';
        break;
      case 'f':
        decoded = '\f';
        break;
      case 'n':
        decoded = '\n';
        break;
      case 'r':
        decoded = '\r';
        break;
      case 't':
        decoded = '\t';
        break;
      case 'u':
        escape_ = 2;
        unit_ = 0;
        return;
      default:
        Fail(c, "in string escape code");
        return;
    }
    escape_ = 0;
    if (out_ == nullptr) return;
    if (high_ != 0) out_->append(kReplacement);
    high_ = 0;
    out_->push_back(decoded);
    return;
  }

  if (escape_ >= 2) {
    int h = HexValue(c);
    if (h < 0) {
      Fail(c, "in \\u hexadecimal character escape");
      return;
    }
    unit_ = (unit_ << 4) | static_cast<uint32_t>(h);
    if (++escape_ < 6) return;
    escape_ = 0;
    if (out_ == nullptr) return;
    bool is_high = unit_ >= 0xD800 && unit_ <= 0xDBFF;
    bool is_low = unit_ >= 0xDC00 && unit_ <= 0xDFFF;
    if (high_ != 0) {
      if (is_low) {
        AppendRune(out_, 0x10000 + ((high_ - 0xD800) << 10) + (unit_ - 0xDC00));
        high_ = 0;
        return;
      }
      out_->append(kReplacement);
      high_ = 0;
    }
    if (is_high) {
      high_ = unit_;
    } else if (is_low) {
      out_->append(kReplacement);
    } else {
      AppendRune(out_, unit_);
    }
    return;
  }

  if (c == '\\') {
    escape_ = 1;  // a pending high surrogate waits to see what follows
    return;
  }
  if (high_ != 0) {
    out_->append(kReplacement);
    high_ = 0;
  }
  if (c == '"') {
    EndString();
    return;
  }
  if (c < 0x20) {
    Fail(c, "in string literal");
    return;
  }
  if (out_ == nullptr) return;
  if (c < 0x80) {
    out_->push_back(static_cast<char>(c));
    return;
  }
  int n = SequenceLength(c);
  if (n == 0) {
    out_->append(kReplacement);
    return;
  }
  partial_[0] = c;
  partial_len_ = 1;
  partial_need_ = n;
}

const char* ClustersDecoder::Impl::InNumber(const char* p, const char* end) {
  for (; p < end; ++p) {
    uint8_t c = *p;
    switch (number_) {
      case kNeg:
        if (c == '0') {
          number_ = kZero;
        } else if (c >= '1' && c <= '9') {
          number_ = kInt;
        } else {
          Fail(c, "in numeric literal");
          return p;
        }
        continue;
      case kInt:
        if (IsDigit(c)) continue;
        [[fallthrough]];
      case kZero:
        if (c == '.') {
          number_ = kDot;
          continue;
        }
        if (c == 'e' || c == 'E') {
          number_ = kExp;
          continue;
        }
        break;
      case kDot:
        if (!IsDigit(c)) {
          Fail(c, "after decimal point in numeric literal");
          return p;
        }
        number_ = kFraction;
        continue;
      case kFraction:
        if (IsDigit(c)) continue;
        if (c == 'e' || c == 'E') {
          number_ = kExp;
          continue;
        }
        break;
      case kExp:
        if (c == '+' || c == '-') {
          number_ = kExpSign;
          continue;
        }
        [[fallthrough]];
      case kExpSign:
        if (!IsDigit(c)) {
          Fail(c, "in exponent of numeric literal");
          return p;
        }
        number_ = kExpDigits;
        continue;
      case kExpDigits:
        if (IsDigit(c)) continue;
        break;
    }
    // The byte after the number belongs to what follows it.
    EndValue();
    return p;
  }
  return p;
}

const char* ClustersDecoder::Impl::InLiteral(const char* p, const char* end) {
  for (; p < end; ++p) {
    char want = literal_[literal_pos_];
    if (*p != want) {
      Fail(*p, std::string("in literal ") + literal_ + " (expecting '" + want +
                   "')");
      return p;
    }
    if (literal_[++literal_pos_] == '\0') {
      EndValue();
      return p + 1;
    }
  }
  return p;
}

bool ClustersDecoder::Impl::Feed(const char* p, const char* end) {
  while (p < end) {
    switch (state_) {
      case kString:
        p = InString(p, end);
        continue;
      case kNumber:
        p = InNumber(p, end);
        continue;
      case kLiteral:
        p = InLiteral(p, end);
        continue;
      case kDone:
      case kFailed:
        return true;
      default:
        break;
    }
    uint8_t c = *p;
    if (IsSpace(c)) {
      ++p;
      continue;
    }
    switch (state_) {
      case kValueOrClose:
        if (c == ']') {
          ++p;
          Close();
          continue;
        }
        [[fallthrough]];
      case kValue:
        BeginValue(p);
        continue;
      case kKeyOrClose:
        if (c == '}') {
          ++p;
          Close();
          continue;
        }
        [[fallthrough]];
      case kKey:
        if (c == '"') {
          ++p;
          BeginKey();
        } else {
          Fail(c, "looking for beginning of object key string");
        }
        continue;
      case kColon:
        if (c == ':') {
          ++p;
          state_ = kValue;
        } else {
          Fail(c, "after object key");
        }
        continue;
      case kNext:
        ++p;
        if (kinds_.back() == '{') {
          if (c == ',') {
            state_ = kKey;
          } else if (c == '}') {
            Close();
          } else {
            Fail(c, "after object key:value pair");
          }
        } else {
          if (c == ',') {
            state_ = kValue;
          } else if (c == ']') {
            Close();
          } else {
            Fail(c, "after array element");
          }
        }
        continue;
      default:
        continue;
    }
  }
  return state_ == kDone || state_ == kFailed;
}

Result<std::optional<ClustersSet>> ClustersDecoder::Impl::Finish(
    const Status& read_error) {
  if (state_ == kFailed) return Error(syntax_error_);
  if (state_ != kDone) {
    if (!read_error.ok()) return read_error.error();
    // Only a number needs the end of the stream to know that it is whole.
    bool whole_number = state_ == kNumber && kinds_.empty() &&
                        (number_ == kZero || number_ == kInt ||
                         number_ == kFraction || number_ == kExpDigits);
    if (!whole_number) return Error(started_ ? "unexpected EOF" : "EOF");
  }
  if (!mismatch_.empty()) return Error(mismatch_);
  if (!have_doc_) return std::optional<ClustersSet>();
  return std::optional<ClustersSet>(std::move(doc_));
}

ClustersDecoder::ClustersDecoder() : impl_(std::make_unique<Impl>()) {}
ClustersDecoder::~ClustersDecoder() = default;

bool ClustersDecoder::Feed(std::string_view chunk) {
  return impl_->Feed(chunk.data(), chunk.data() + chunk.size());
}

Result<std::optional<ClustersSet>> ClustersDecoder::Finish(
    const Status& read_error) {
  return impl_->Finish(read_error);
}

Result<std::optional<ClustersSet>> DecodeClusters(std::string_view body) {
  ClustersDecoder d;
  d.Feed(body);
  return d.Finish(Status());
}

}  // namespace vindle

// Content decoding of response bodies, by the Content-Encoding header.
//
//   "gzip"          gunzipped (members one after another are read in turn)
//   "deflate"       raw DEFLATE data, without the zlib wrapper
//   "" or absent    as received
//   anything else   refused: `no decoder found for content encoding "br"`
//
// The encoding is compared trimmed and lower-cased. Bytes go in as they
// arrive; decoded bytes come out through the sink.
//
// Failures:
//   "gzip: invalid header"    the bytes cannot start a gzip member
//   "gzip: invalid checksum"  a member's CRC-32 or length does not match
//   "flate: corrupt input"    the compressed data is malformed
//   "unexpected EOF"          the body ended inside compressed data

#ifndef VINDLE_PLATFORM_HTTP_CONTENT_DECODER_H_
#define VINDLE_PLATFORM_HTTP_CONTENT_DECODER_H_

#include <functional>
#include <memory>
#include <string_view>

#include "app/internal/base/error.h"

namespace vindle {

class ContentDecoder {
 public:
  // Receives decoded bytes; returns false when it wants no more, which ends
  // Write early (without failure).
  using Sink = std::function<bool(std::string_view)>;

  // A decoder for `content_encoding`, or the "no decoder found" failure.
  static Result<std::unique_ptr<ContentDecoder>> ForEncoding(
      std::string_view content_encoding);

  virtual ~ContentDecoder() = default;

  // Decodes the next bytes of the body. Returns a failure of the forms above;
  // after one, the decoder takes nothing more.
  virtual Status Write(std::string_view in, const Sink& sink) = 0;

  // True once the decoder has seen enough to know the body's header is good
  // (always true for identity and raw DEFLATE; for gzip, once the first
  // member's header has been read whole).
  virtual bool HeaderRead() const = 0;

  // True when no byte has been written yet.
  virtual bool Empty() const = 0;

  // The body has ended: "unexpected EOF" when it ended inside compressed
  // data (an empty gzip body is no failure).
  virtual Status Finish() = 0;
};

}  // namespace vindle

#endif  // VINDLE_PLATFORM_HTTP_CONTENT_DECODER_H_

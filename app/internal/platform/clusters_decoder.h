// Decoder of the cluster directory document (JSON) into ClustersSet.
//
// The body is pushed in as it arrives; only the first JSON value counts and
// nothing after its end is examined.
//
//   ClustersDecoder d;
//   while (more bytes && !d.Feed(chunk)) {}
//   Result<std::optional<ClustersSet>> r = d.Finish(read_error);
//
// Result: a document for a top-level object, nullopt (and no error) for the
// literal null, or an error:
//   "EOF"              nothing but whitespace
//   "unexpected EOF"   the value is cut off
//   "invalid character 'x' looking for beginning of value" and the like
//   "cannot unmarshal number into field clusters.id of type string" and the
//                      like (first type mismatch in document order)
//   read_error's text  when the stream failed before the value was complete

#ifndef VINDLE_PLATFORM_CLUSTERS_DECODER_H_
#define VINDLE_PLATFORM_CLUSTERS_DECODER_H_

#include <memory>
#include <optional>
#include <string_view>

#include "app/internal/entities/clusters.h"
#include "app/internal/platform/error.h"

namespace vindle {

class ClustersDecoder {
 public:
  ClustersDecoder();
  ~ClustersDecoder();
  ClustersDecoder(const ClustersDecoder&) = delete;
  ClustersDecoder& operator=(const ClustersDecoder&) = delete;

  // Feeds the next bytes of the body. Returns true once no more bytes are
  // needed: the first value is complete, or a syntax error was met.
  bool Feed(std::string_view chunk);

  // Ends the stream. `read_error` is the failure that ended reading early
  // (a cut-off connection, a decompression failure), if any; it becomes the
  // result only when the value was not complete by then.
  Result<std::optional<ClustersSet>> Finish(const Status& read_error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes a whole body held in memory.
Result<std::optional<ClustersSet>> DecodeClusters(std::string_view body);

}  // namespace vindle

#endif  // VINDLE_PLATFORM_CLUSTERS_DECODER_H_

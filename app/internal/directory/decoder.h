// Decoder of the cluster directory document (JSON) into ClustersSet: the
// JSON scanner (json/scanner.h) reads the body by its rules (well-formed
// JSON, nesting depth, how strings decode, how keys fold, syntax error
// texts), matching each record's keys against its table of fields
// (schema.h) and handing out the values that are stored; one binder
// (binder.h) follows them and hands every cluster to a sink
// (cluster_sink.h): without a filter the one that keeps every cluster
// (keep_all_sink.h), with one the one that keeps what the filter keeps
// (filter_sink.h). This header states the binding rules.
//
// The body is pushed in as it arrives. Where it is cut into chunks changes
// nothing in the result.
//
// Hand-written on purpose, not a JSON library: every library at hand either
// rejects invalid UTF-8 or unpaired surrogate escapes (we turn them into
// U+FFFD), overflows on large numbers inside members we skip, or cannot name
// the offending character and where it was met. Those rules are the
// product's, so the scanner and the binder are ours.
//
// Binding rules:
//   - The top-level value is the document: an object, or null for none;
//     any other value is a type mismatch.
//   - A syntax error anywhere wins over any type mismatch and leaves no
//     document.
//   - A key names a field as json/key_table.h says (exactly, else folded).
//     Unknown members are skipped whatever they hold. A repeated key is
//     applied again: a later text or list replaces the earlier one; every
//     element of "clusters" and "mediaServers" is a fresh record.
//   - null leaves a text as it was, empties a list, and makes a list element
//     an all-empty record.
//   - A value of the wrong kind is skipped, still checked; decoding goes on
//     and then fails with the first mismatch in document order.
//
// Bytes are validated and bound as they arrive (no copy of the body is
// kept); a failure discards whatever was bound.
//
// Memory is bounded whatever the body holds, by what the decode holds
// (DecodeLimits::max_held, 256 MiB): the records, counted as their texts
// (U+FFFD counts its three bytes) plus a fixed size per record and per text
// list element, and the text being decoded for them, which may take no more
// than the records leave. The count only grows, except that a cluster the
// filter does not keep gives its share back. Past the limit the decode
// stops at once and fails. Nothing else is limited: not the body, not a
// text, not a key. What is only checked is never decoded or held: the
// values of unknown members, the texts the filtered path does not store,
// and a key past the longest spelling of its record's keys (it names no
// field).
//
// With a ClusterFilter, only the clusters it keeps are stored, and of them
// only what selection reads: "id" and the media servers' "friendlyName" and
// "serverAddress" ("name", "type", "state" and "mediaBridgesRestPaths" are
// checked as usual, type mismatches included, but left empty, and the
// scanner skips them without handing them out). Every other rule holds as
// without a filter: the filter decides when a cluster object is complete,
// so a later "id" or "mediaServers" key of the same object replaces the
// earlier value; a later "clusters" key, or "clusters": null, drops every
// cluster kept so far; a null element is an all-empty cluster; and what is
// not kept is still checked, so a syntax error or type mismatch anywhere
// fails the decode as before. The filter sees views (ClusterView): of the
// chunk in hand where a text lies whole in it and needs no decoding, of a
// copy otherwise, and of a copy for what an earlier chunk held; a cluster is
// copied into the records only when kept. The media servers are records
// the scanner fills (json/scanner.h) with the places of their two texts, in
// what the decode holds (decode_state.h), and only the cluster's begin, its
// id, its list of media servers and its end reach the binder and its sink.
//
//   DirectoryDecoder d;
//   while (more bytes && !d.Feed(chunk)) {}
//   Result<std::optional<ClustersSet>> r = d.Finish(read_error);
//
// Result: a document for a top-level object, nullopt (and no error) for the
// literal null, or an error:
//   "EOF"              nothing but whitespace
//   "unexpected EOF"   the value is cut off
//   "invalid character 'x' looking for beginning of value"
//                      a syntax error, as json/scanner.h words it
//   "cannot unmarshal number into field clusters.id of type string" and the
//                      like (first type mismatch in document order)
//   read_error's text  when the stream failed before the value was complete
//   "decoded directory larger than 256 MiB"
//                      what the decode holds over DecodeLimits::max_held
//                      (named in MiB when a whole number of MiB, in bytes
//                      otherwise)

#ifndef VINDLE_DIRECTORY_DECODER_H_
#define VINDLE_DIRECTORY_DECODER_H_

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string_view>

#include "app/internal/base/error.h"
#include "app/internal/entities/clusters.h"

namespace vindle {

// What a filter sees of a media server: views of the two texts selection
// reads.
struct MediaServerView {
  std::string_view friendly_name;   // "friendlyName"
  std::string_view server_address;  // "serverAddress"
};

// What a filter sees of a cluster: its "id" and its media servers.
struct ClusterView {
  std::string_view id;
  std::span<const MediaServerView> media_servers;
};

// Decides which clusters a filtered decode keeps.
class ClusterFilter {
 public:
  virtual ~ClusterFilter() = default;

  // Called once for every element of every "clusters" list, in document
  // order, when the element is complete (a null element is a cluster with
  // no id and no media servers). The views are valid only during the call;
  // a cluster that is kept is copied afterwards.
  virtual bool Keep(const ClusterView& cluster) const = 0;
};

inline constexpr size_t kMaxDecodedDirectory = size_t{256} << 20;

// How much a decode may hold.
struct DecodeLimits {
  size_t max_held = kMaxDecodedDirectory;
};

class DirectoryDecoder {
 public:
  // `filter`, when not null, must outlive the decoder.
  explicit DirectoryDecoder(const ClusterFilter* filter = nullptr,
                            DecodeLimits limits = {});
  ~DirectoryDecoder();
  DirectoryDecoder(const DirectoryDecoder&) = delete;
  DirectoryDecoder& operator=(const DirectoryDecoder&) = delete;

  // Feeds the next bytes of the body. Returns true once no more bytes are
  // needed: the first value is complete, or a syntax error was met.
  bool Feed(std::string_view chunk);

  // Ends the stream; call once. `read_error` is the failure that ended
  // reading early (a cut-off connection, a decompression failure), if any;
  // it becomes the result only when the value was not complete by then.
  Result<std::optional<ClustersSet>> Finish(const Status& read_error);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Decodes a whole body held in memory, keeping what `filter` keeps when
// there is one.
Result<std::optional<ClustersSet>> DecodeDirectory(
    std::string_view body, const ClusterFilter* filter = nullptr,
    DecodeLimits limits = {});

}  // namespace vindle

#endif  // VINDLE_DIRECTORY_DECODER_H_

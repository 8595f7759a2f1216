// Where the directory's binder (binder.h) puts what it binds: a sink gets
// the clusters one at a time, in document order, as calls in the order of
// the document's values, and builds the ClustersSet it hands back (Take).
//
// The binder states the binding rules (decoder.h) once, for every sink: it
// calls a sink only for values of the right kind, charges the budget before
// a call that adds to what the decode holds (a cluster's cost right after
// BeginCluster), and turns a null list into an empty one (its Begin call,
// then its End call if it has one) and a null element into an empty
// record. A sink decides what it
// keeps of what it is handed.
//
// A sink names the scanner's tables it reads with (a static Keys(), one of
// schema.h's), held by the decode's DecodeState: a value its tables skip
// quietly never reaches it. With schema::SelectionKeys() the media servers
// are the scanner's records in the DecodeState (json/records.h): no
// BeginServer or path call comes, and a server's text comes with Text only
// when the scanner could not keep its place itself, for the record being
// filled.
//
// Calls, for a document {"clusters":[{"id":"a","mediaServers":[{...}]}]}:
//   BeginClusters
//     BeginCluster, Text(id), BeginServers,
//       BeginServer, Text(...), BeginPaths, Path..., EndPaths, ...
//     EndServers, EndCluster
//   EndChunk      whenever a chunk is used up inside a cluster
//   Take          once, for a document that is an object

#ifndef VINDLE_DIRECTORY_CLUSTER_SINK_H_
#define VINDLE_DIRECTORY_CLUSTER_SINK_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "app/internal/directory/schema.h"
#include "app/internal/entities/clusters.h"
#include "app/internal/json/scanner.h"

namespace vindle {

// A text the scanner handed out (json/scanner.h), or the empty text of a
// null path, as a sink takes it: valid during the call it is handed to.
class ScannedText {
 public:
  ScannedText() = default;  // empty
  explicit ScannedText(json::Scanner* scanner)
      : text_(scanner->text()),
        in_chunk_(scanner->text_in_chunk()),
        scanner_(scanner) {}

  std::string_view view() const { return text_; }
  // view() lies in the chunk in hand (json::Scanner::text_in_chunk()).
  bool in_chunk() const { return in_chunk_; }
  // String() hands over the scanner's buffer: a text at least this long
  // that the scanner decoded into it is never copied, so a long text costs
  // a decode its size once.
  bool buffered() const { return !in_chunk_ && text_.size() >= kTaken; }
  // The text as a string of its own; call once.
  std::string String() {
    return buffered() ? scanner_->TakeText() : std::string(text_);
  }

 private:
  static constexpr size_t kTaken = size_t{4} << 10;

  std::string_view text_;
  bool in_chunk_ = true;
  json::Scanner* scanner_ = nullptr;
};

class ClusterSink {
 public:
  virtual ~ClusterSink() = default;

  // A "clusters" list begins: the clusters of an earlier one are dropped.
  virtual void BeginClusters() = 0;
  // An element of it begins: a cluster with nothing filled.
  virtual void BeginCluster() = 0;
  // A text of the cluster (its row `field`).
  virtual void Text(const schema::Field<Cluster>& field, ScannedText text) = 0;
  // Its "mediaServers" list begins: it replaces an earlier one.
  virtual void BeginServers() = 0;
  // An element of it begins: a media server with nothing filled.
  virtual void BeginServer() = 0;
  // A text of the media server (its row `field`).
  virtual void Text(const schema::Field<MediaServer>& field,
                    ScannedText text) = 0;
  // The media server's list `field` begins: it replaces an earlier one.
  virtual void BeginPaths(const schema::Field<MediaServer>& field) = 0;
  // An element of it.
  virtual void Path(ScannedText text) = 0;
  // The list is complete.
  virtual void EndPaths() = 0;
  // The "mediaServers" list is complete.
  virtual void EndServers() = 0;
  // The cluster is complete.
  virtual void EndCluster() = 0;
  // The chunk in hand is used up while a cluster is being bound.
  virtual void EndChunk() = 0;
  // The document built.
  virtual ClustersSet Take() = 0;
};

}  // namespace vindle

#endif  // VINDLE_DIRECTORY_CLUSTER_SINK_H_

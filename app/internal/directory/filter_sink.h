// The sink that keeps what a ClusterFilter keeps (cluster_sink.h): of each
// cluster only what selection reads ("id", and the media servers'
// "friendlyName" and "serverAddress"), held in the decode's DecodeState
// while the cluster is bound; the filter is asked when the cluster is
// complete, and a cluster it keeps is copied into the document, while one
// it does not keep gives back all it held, its budget included.
//
// Its tables are schema::SelectionKeys(): the scanner skips the other
// values itself and fills the media servers as records in the DecodeState,
// so no media server object, path or other text reaches this sink (were
// one handed to it, it would keep nothing of it).

#ifndef VINDLE_DIRECTORY_FILTER_SINK_H_
#define VINDLE_DIRECTORY_FILTER_SINK_H_

#include <cstddef>
#include <utility>

#include "app/internal/directory/cluster_sink.h"
#include "app/internal/directory/decode_state.h"
#include "app/internal/directory/decoder.h"
#include "app/internal/directory/schema.h"
#include "app/internal/entities/clusters.h"

namespace vindle {

class FilterSink final : public ClusterSink {
 public:
  static const schema::KeyTables& Keys() { return schema::SelectionKeys(); }

  // Both must outlive the sink.
  FilterSink(DecodeState* state, const ClusterFilter* filter)
      : state_(state), filter_(filter) {}

  void BeginClusters() override { doc_.clusters.clear(); }
  // Takes the measure of the budget before the binder charges the cluster.
  void BeginCluster() override { state_->BeginCluster(); }
  void Text(const schema::Field<Cluster>& field, ScannedText text) override {
    if (field.slot == schema::Slot::kId) Keep(0, text);
  }
  // The scanner starts its records afresh for a list; for null, they are
  // cleared here.
  void BeginServers() override { state_->ClearServers(); }
  void BeginServer() override {}
  // A text of the record being filled.
  void Text(const schema::Field<MediaServer>& field,
            ScannedText text) override {
    if (field.slot != schema::Slot::kNone) {
      Keep(schema::RecordSlot(field.slot), text);
    }
  }
  void BeginPaths(const schema::Field<MediaServer>&) override {}
  void Path(ScannedText) override {}
  void EndPaths() override {}
  void EndServers() override {}
  void EndCluster() override;
  void EndChunk() override { state_->EndChunk(); }
  ClustersSet Take() override { return std::move(doc_); }

 private:
  // Keeps `text` in `slot` (0: the id) of the cluster being bound.
  void Keep(size_t slot, ScannedText text) {
    if (text.buffered()) {
      state_->KeepTaken(slot, text.String());
    } else {
      state_->KeepText(slot, text.view(), text.in_chunk());
    }
  }

  DecodeState* const state_;
  const ClusterFilter* const filter_;
  ClustersSet doc_;  // the clusters kept
};

}  // namespace vindle

#endif  // VINDLE_DIRECTORY_FILTER_SINK_H_

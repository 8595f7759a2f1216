// The sink that keeps every cluster (cluster_sink.h): the whole document,
// every field of every record, the texts copied (or taken whole) as they
// come.

#ifndef VINDLE_DIRECTORY_KEEP_ALL_SINK_H_
#define VINDLE_DIRECTORY_KEEP_ALL_SINK_H_

#include <string>
#include <utility>
#include <vector>

#include "app/internal/directory/cluster_sink.h"
#include "app/internal/directory/schema.h"
#include "app/internal/entities/clusters.h"

namespace vindle {

class KeepAllSink final : public ClusterSink {
 public:
  // Every value handed out.
  static const schema::KeyTables& Keys() { return schema::AllKeys(); }

  void BeginClusters() override { doc_.clusters.clear(); }
  void BeginCluster() override { cluster_ = &doc_.clusters.emplace_back(); }
  void Text(const schema::Field<Cluster>& field, ScannedText text) override {
    cluster_->*(field.text) = text.String();
  }
  void BeginServers() override { servers_.clear(); }
  void BeginServer() override { server_ = &servers_.emplace_back(); }
  void Text(const schema::Field<MediaServer>& field,
            ScannedText text) override {
    server_->*(field.text) = text.String();
  }
  void BeginPaths(const schema::Field<MediaServer>& field) override {
    paths_target_ = &(server_->*(field.texts));
    paths_.clear();
  }
  void Path(ScannedText text) override { paths_.push_back(text.String()); }
  void EndPaths() override { MoveExact(&paths_, paths_target_); }
  void EndServers() override { MoveExact(&servers_, &cluster_->media_servers); }
  void EndCluster() override {}
  void EndChunk() override {}  // every text is a copy already
  ClustersSet Take() override { return std::move(doc_); }

 private:
  // Moves the elements of `from` into `to`, which ends up at their exact
  // size; `from` keeps its capacity for the next list.
  template <typename T>
  static void MoveExact(std::vector<T>* from, std::vector<T>* to) {
    std::vector<T> exact;
    exact.reserve(from->size());
    for (T& x : *from) exact.push_back(std::move(x));
    from->clear();
    *to = std::move(exact);
  }

  ClustersSet doc_;
  // The cluster and the media server being bound, and the list a
  // "mediaBridgesRestPaths" array fills. The "mediaServers" list of the
  // cluster and the "mediaBridgesRestPaths" list of the server fill here
  // and move to their record at their exact size when they close: no
  // growth slack stays in the records.
  Cluster* cluster_ = nullptr;
  MediaServer* server_ = nullptr;
  std::vector<std::string>* paths_target_ = nullptr;
  std::vector<MediaServer> servers_;
  std::vector<std::string> paths_;
};

}  // namespace vindle

#endif  // VINDLE_DIRECTORY_KEEP_ALL_SINK_H_

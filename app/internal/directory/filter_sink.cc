/*
 * Copies each finished cluster the filter keeps, then tells the state the verdict.
 */
#include "app/internal/directory/filter_sink.h"

namespace vindle {

void FilterSink::EndCluster() {
  const bool keep = filter_->Keep(state_->View());
  if (keep) doc_.clusters.push_back(state_->Take());
  state_->EndCluster(keep);
}

}  // namespace vindle

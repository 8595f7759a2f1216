/*
 * Picks one binder at construction and routes every call to it: a Binder over KeepAllSink without
 * a filter, else one over FilterSink made from a DecodeState pointer and the filter. Feed and
 * Finish dispatch through std::visit, and DecodeDirectory feeds a whole body as one chunk.
 */
#include "app/internal/directory/decoder.h"

#include <memory>
#include <variant>

#include "app/internal/directory/binder.h"
#include "app/internal/directory/decode_state.h"
#include "app/internal/directory/filter_sink.h"
#include "app/internal/directory/keep_all_sink.h"

namespace vindle {

// The binder with the sink the decoder was made for: one that keeps every
// cluster, or one that keeps what the filter keeps.
struct DirectoryDecoder::Impl {
  using Binding = std::variant<Binder<KeepAllSink>, Binder<FilterSink>>;

  static Binding Bind(const ClusterFilter* filter, DecodeLimits limits) {
    if (filter == nullptr) {
      // The keep-all sink needs no state, so the DecodeState pointer is ignored.
      return Binding(std::in_place_type<Binder<KeepAllSink>>, limits,
                     [](DecodeState*) { return KeepAllSink(); });
    }
    return Binding(
        std::in_place_type<Binder<FilterSink>>, limits,
        [filter](DecodeState* state) { return FilterSink(state, filter); });
  }

  Impl(const ClusterFilter* filter, DecodeLimits limits)
      : binding(Bind(filter, limits)) {}

  Binding binding;
};

DirectoryDecoder::DirectoryDecoder(const ClusterFilter* filter,
                                   DecodeLimits limits)
    : impl_(std::make_unique<Impl>(filter, limits)) {}
// Defined here, where Impl is complete, so the unique_ptr can delete it.
DirectoryDecoder::~DirectoryDecoder() = default;

bool DirectoryDecoder::Feed(std::string_view chunk) {
  return std::visit([chunk](auto& b) { return b.Feed(chunk); }, impl_->binding);
}

Result<std::optional<ClustersSet>> DirectoryDecoder::Finish(
    const Status& read_error) {
  return std::visit([&read_error](auto& b) { return b.Finish(read_error); },
                    impl_->binding);
}

Result<std::optional<ClustersSet>> DecodeDirectory(std::string_view body,
                                                   const ClusterFilter* filter,
                                                   DecodeLimits limits) {
  DirectoryDecoder d(filter, limits);
  // Feed's answer is not needed: no further chunk follows, and Finish reports whatever the value
  // came to.
  d.Feed(body);
  return d.Finish(Status());
}

}  // namespace vindle

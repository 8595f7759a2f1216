#include "app/internal/usecases/usecase.h"

namespace vindle {

// Placeholder until cluster selection lands.
Result<XmppServersList> CreateXmppServersList(const Config&,
                                              const ClustersSet&) {
  return Error("cluster selection is not built yet");
}

}  // namespace vindle

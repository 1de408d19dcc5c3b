#include "hub/central_state.h"

#include "hub/history_db.h"

namespace tvm::hub {

CentralState::CentralState() = default;
CentralState::~CentralState() = default;

void CentralState::publish_snapshot(std::shared_ptr<const std::string> text) {
  snapshot.with([&](auto& current) { current = text; });
  // With no subscriber the send is skipped; a lagging subscriber loses the
  // oldest texts and goes on with the oldest still held.
  if (stateFeed.receiver_count() > 0) (void)stateFeed.send(std::move(text));
}

}  // namespace tvm::hub

// Restart requests for the rendezvous mediator.
//
// The mediator itself runs in other processes of the product; this service only raises and
// clears its process-wide flags. Each flag is an atomic boolean, false at start, that any
// thread may read or write without a lock.
#pragma once

#include <atomic>
#include <string_view>

namespace libkorvel::rendezvous_mediator {

inline constexpr std::string_view kLogTarget = "libkorvel::rendezvous_mediator";

// The mediator's current run is to end.
extern std::atomic<bool> SHOULD_EXIT;
// Raised together with SHOULD_EXIT by every restart request.
extern std::atomic<bool> MANUAL_RESTARTED;
// Cleared when a deployment is reported done.
extern std::atomic<bool> NEEDS_DEPLOY;

struct RendezvousMediator {
  // Raises SHOULD_EXIT, then MANUAL_RESTARTED, and logs "server restart" at info level.
  static void restart();
};

}  // namespace libkorvel::rendezvous_mediator

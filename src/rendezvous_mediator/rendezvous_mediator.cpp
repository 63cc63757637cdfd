/*
 * Defines three process-wide flags and the restart request, which raises two of them and returns
 * without waiting for anything to react.
 */
#include "src/rendezvous_mediator/rendezvous_mediator.h"

#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/process_state.h"

namespace libkorvel::rendezvous_mediator {

std::atomic<bool> SHOULD_EXIT{false};
std::atomic<bool> MANUAL_RESTARTED{false};
std::atomic<bool> NEEDS_DEPLOY{false};

namespace {

const bool g_registered =
    zul_common::process_state::register_reset("SHOULD_EXIT/MANUAL_RESTARTED/NEEDS_DEPLOY", [] {
      SHOULD_EXIT.store(false);
      MANUAL_RESTARTED.store(false);
      NEEDS_DEPLOY.store(false);
    });

}  // namespace

void RendezvousMediator::restart() {
  // Raised first, so a thread that sees this call's MANUAL_RESTARTED finds SHOULD_EXIT already
  // raised, unless cleared since.
  SHOULD_EXIT.exchange(true);
  MANUAL_RESTARTED.exchange(true);
  LOG_INFO("server restart");
}

}  // namespace libkorvel::rendezvous_mediator

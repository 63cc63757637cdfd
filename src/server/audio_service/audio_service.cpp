#include "src/server/audio_service/audio_service.h"

#include <memory>

#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/sync.h"

namespace libkorvel::server::audio_service {

std::atomic<bool> RESTARTING{false};

namespace {

using Device = std::optional<std::string>;

zul_common::Lazy<zul_common::Locked<Device>> VOICE_CALL_INPUT_DEVICE([] {
  return std::make_unique<zul_common::Locked<Device>>();
});

const bool g_registered =
    zul_common::process_state::register_reset("VOICE_CALL_INPUT_DEVICE/RESTARTING", [] {
      VOICE_CALL_INPUT_DEVICE.reset_for_test();
      RESTARTING.store(false);
    });

}  // namespace

void request_restart() {
  LOG_INFO("restart the audio service, freezing now...");
  if (!RESTARTING.load()) RESTARTING.exchange(true);
}

void set_voice_call_input_device(std::optional<std::string> device, bool set_if_present) {
  {
    // One critical section for the checks and the replacement, so two concurrent setters
    // cannot both see the old value and both ask for a restart.
    auto stored = VOICE_CALL_INPUT_DEVICE->lock();
    if (!set_if_present && stored->has_value()) return;
    if (*stored == device) return;
    *stored = std::move(device);
  }
  request_restart();
}

std::optional<std::string> get_voice_call_input_device() {
  return VOICE_CALL_INPUT_DEVICE->get();
}

}  // namespace libkorvel::server::audio_service

// The audio service's part in this process: the voice-call input device and the audio
// restart request.
//
// The device is remembered by name; the empty name is a device distinct from none. Every
// change of it asks for a restart of the audio service, which the audio service (not part of
// this process) picks up from RESTARTING. All functions are safe for concurrent use.
#pragma once

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace libkorvel::server::audio_service {

inline constexpr std::string_view kLogTarget = "libkorvel::server::audio_service";

// A restart of the audio service has been asked for. False at start; only raised here.
extern std::atomic<bool> RESTARTING;

// Logs "restart the audio service, freezing now..." at info level and raises RESTARTING.
void request_restart();

// Records `device` (none clears the record) and asks for an audio restart, unless nothing
// would change: the value equals the recorded one, or `set_if_present` is false and a device
// is already recorded.
void set_voice_call_input_device(std::optional<std::string> device, bool set_if_present);

// A copy of the recorded device, or none.
std::optional<std::string> get_voice_call_input_device();

}  // namespace libkorvel::server::audio_service

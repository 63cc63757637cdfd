// The restart guard around a configuration write.
//
// Settings that running parts of the product have already acted on (the rendezvous servers,
// the transport switches, the audio and voice-call input) are snapshotted when the guard is
// made, just before the write, and compared with the settings in force when it ends, just
// after the write's acknowledgement. A change becomes a restart request: the process-wide
// flags of the rendezvous mediator (and a reset of the TLS choice cache when the insecure
// TLS fallback changed), an audio-service restart, or the new voice-call input device.
//
// The guard ends in its destructor, however the surrounding handling ends, an abandoned
// coroutine included. Made and ended on the IPC runtime's thread; it takes the configuration
// locks briefly for each read and holds none in between.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace libkorvel::ipc {

// Where the guard reads the watched settings: the effective value of an option ("" when
// unset) and the ordered list of rendezvous servers.
struct RestartWatchSource {
  std::string (*option)(std::string_view key);
  std::vector<std::string> (*rendezvous_servers)();
};

// Config::get_option and Config::get_rendezvous_servers.
RestartWatchSource config_watch_source();

class CheckIfRestart {
 public:
  // Snapshots, in this order: "stop-service", the rendezvous servers, "audio-input",
  // "voice-call-input", "allow-websocket", "disable-udp", "allow-insecure-tls-fallback",
  // "api-server".
  explicit CheckIfRestart(RestartWatchSource source = config_watch_source());

  // Compares the snapshot with the settings now in force, as exact texts:
  //   - "allow-insecure-tls-fallback" changed: reset_tls_cache(), then restart;
  //   - else "stop-service", the server list (same texts in the same order),
  //     "allow-websocket", "disable-udp" or "api-server" changed: restart;
  //   - independently, "audio-input" changed: the audio service's restart request;
  //   - independently, "voice-call-input" changed: set_voice_call_input_device with its value
  //     read again, replacing a device already recorded.
  // A restart is RendezvousMediator::restart(). Does not throw: an exception inside (memory
  // exhausted) ends the process, as a destructor that cannot finish its work must.
  ~CheckIfRestart();

  CheckIfRestart(const CheckIfRestart&) = delete;
  CheckIfRestart& operator=(const CheckIfRestart&) = delete;
  CheckIfRestart(CheckIfRestart&&) = delete;
  CheckIfRestart& operator=(CheckIfRestart&&) = delete;

 private:
  RestartWatchSource source_;
  std::string stop_service_;
  std::vector<std::string> rendezvous_servers_;
  std::string audio_input_;
  std::string voice_call_input_;
  std::string allow_websocket_;
  std::string disable_udp_;
  std::string allow_insecure_tls_fallback_;
  std::string api_server_;
};

}  // namespace libkorvel::ipc

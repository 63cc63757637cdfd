/*
 * Turns configuration changes into restart requests by reading a fixed set of settings twice. The
 * constructor copies them through the RestartWatchSource, and the destructor reads them again and
 * acts on the differences, so the object's scope must enclose the write.
 */
#include "src/ipc/check_if_restart.h"

#include <optional>
#include <utility>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/tls.h"
#include "src/rendezvous_mediator/rendezvous_mediator.h"
#include "src/server/audio_service/audio_service.h"

namespace libkorvel::ipc {

namespace {

using zul_common::config::Config;

constexpr std::string_view kStopService = "stop-service";
constexpr std::string_view kAudioInput = "audio-input";
constexpr std::string_view kVoiceCallInput = "voice-call-input";
constexpr std::string_view kAllowWebsocket = "allow-websocket";
constexpr std::string_view kDisableUdp = "disable-udp";
constexpr std::string_view kAllowInsecureTlsFallback = "allow-insecure-tls-fallback";
constexpr std::string_view kApiServer = "api-server";

// RestartWatchSource holds plain function pointers, which need this exact signature.
std::string config_option(std::string_view key) {
  return Config::get_option(key);
}

std::vector<std::string> config_rendezvous_servers() {
  return Config::get_rendezvous_servers();
}

}  // namespace

RestartWatchSource config_watch_source() {
  return RestartWatchSource{.option = &config_option,
                            .rendezvous_servers = &config_rendezvous_servers};
}

// Members initialize in the order the class declares them, not as listed here, so reordering the
// fields would change the order of the reads.
CheckIfRestart::CheckIfRestart(RestartWatchSource source)
    : source_(source),
      stop_service_(source.option(kStopService)),
      rendezvous_servers_(source.rendezvous_servers()),
      audio_input_(source.option(kAudioInput)),
      voice_call_input_(source.option(kVoiceCallInput)),
      allow_websocket_(source.option(kAllowWebsocket)),
      disable_udp_(source.option(kDisableUdp)),
      allow_insecure_tls_fallback_(source.option(kAllowInsecureTlsFallback)),
      api_server_(source.option(kApiServer)) {}

CheckIfRestart::~CheckIfRestart() {
  // Compares texts, not meanings: going from "" to "N" counts as a change.
  auto changed = [this](std::string_view key, const std::string& before) {
    return source_.option(key) != before;
  };
  bool restart = false;
  if (changed(kAllowInsecureTlsFallback, allow_insecure_tls_fallback_)) {
    // Done before the restart, so that new connections don't begin from a TLS choice cached under
    // the old setting.
    zul_common::tls::reset_tls_cache();
    restart = true;
  } else {
    // Stops at the first difference, as one restart covers them all.
    restart = changed(kStopService, stop_service_) ||
              source_.rendezvous_servers() != rendezvous_servers_ ||
              changed(kAllowWebsocket, allow_websocket_) || changed(kDisableUdp, disable_udp_) ||
              changed(kApiServer, api_server_);
  }
  if (restart) rendezvous_mediator::RendezvousMediator::restart();
  if (changed(kAudioInput, audio_input_)) server::audio_service::request_restart();
  if (changed(kVoiceCallInput, voice_call_input_)) {
    server::audio_service::set_voice_call_input_device(source_.option(kVoiceCallInput), true);
  }
}

}  // namespace libkorvel::ipc

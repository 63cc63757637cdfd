// Data: the one message type of the local protocol. Every frame on the local socket, in both
// directions, carries one Data value as one compact JSON text.
//
// The alternatives live in the namespace data, named as on the wire and declared in wire
// order; a value's index() is its place in that order, the number log lines show. Build and
// inspect a message with the std::variant operations:
//     Data request{data::SyncConfig{}};                       // {"t":"SyncConfig","c":null}
//     Data reply{data::SyncConfig{zul_common::Box<data::ConfigPair>({config, config2})}};
//     Data read{data::Config{{{"voice-call-input", std::nullopt}}}};
//     if (auto* sync = std::get_if<data::SyncConfig>(&message); sync && sync->value) ...
//     std::get<data::Config>(message).value.first;            // the setting name
// Payloads are in `.value` (one value) or `.values` (SwitchSidesUuid's three); the record
// variants (Login, ChatMessage, ...) hold their fields directly.
//
// Secrets: SyncConfig carries the key pair, salt, unlock PIN and proxy password, Socks and
// SocksWs the proxy password, ConfirmedKey the key pair. Data therefore has no text form
// besides its JSON encoding, and nothing may log a message or its payload; log data_index()
// only.
//
// Encoding and decoding are pure: no state, no locks, any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "libs/zul_common/src/box.h"
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/json/codec.h"
#include "libs/zul_common/src/reflect.h"
#include "libs/zul_common/src/result.h"
#include "src/ipc/config_records.h"
#include "src/ipc/fs_messages.h"
#include "src/ipc/input_messages.h"
#include "src/ipc/portable_service.h"
#include "src/privacy_mode/privacy_mode_state.h"
#include "src/whiteboard/whiteboard.h"

namespace libkorvel::ipc {

namespace data {

using zul_common::field;
using zul_common::json::ByteBuffer;
using zul_common::json::Newtype;
using zul_common::json::OkOrErr;
using zul_common::json::TupleVariant;
using zul_common::json::Unit;
using Bytes = std::vector<uint8_t>;

// The configuration-sync pair and the proxy pair are held out of line: they are large and
// rarely present.
using ConfigPair = std::pair<zul_common::config::Config, zul_common::config::Config2>;
using SocksWsPair = std::pair<std::optional<zul_common::config::Socks5Server>, std::string>;

struct Login {
  static constexpr std::string_view variant_name = "Login";
  int32_t id = 0;
  bool is_file_transfer = false;
  bool is_view_camera = false;
  bool is_terminal = false;
  std::string peer_id;
  std::string name;
  std::string avatar;
  bool authorized = false;
  std::string port_forward;
  bool keyboard = false;
  bool clipboard = false;
  bool audio = false;
  bool file = false;
  bool file_transfer_enabled = false;
  bool restart = false;
  bool recording = false;
  bool block_input = false;
  bool privacy_mode = false;
  bool from_switch = false;

  bool operator==(const Login&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(
        field("id", &Login::id), field("is_file_transfer", &Login::is_file_transfer),
        field("is_view_camera", &Login::is_view_camera), field("is_terminal", &Login::is_terminal),
        field("peer_id", &Login::peer_id), field("name", &Login::name),
        field("avatar", &Login::avatar), field("authorized", &Login::authorized),
        field("port_forward", &Login::port_forward), field("keyboard", &Login::keyboard),
        field("clipboard", &Login::clipboard), field("audio", &Login::audio),
        field("file", &Login::file), field("file_transfer_enabled", &Login::file_transfer_enabled),
        field("restart", &Login::restart), field("recording", &Login::recording),
        field("block_input", &Login::block_input), field("privacy_mode", &Login::privacy_mode),
        field("from_switch", &Login::from_switch));
  }
};

struct ChatMessage {
  static constexpr std::string_view variant_name = "ChatMessage";
  std::string text;
  bool operator==(const ChatMessage&) const = default;
  static constexpr auto fields() { return std::make_tuple(field("text", &ChatMessage::text)); }
};

struct SwitchPermission {
  static constexpr std::string_view variant_name = "SwitchPermission";
  std::string name;
  bool enabled = false;
  bool operator==(const SwitchPermission&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("name", &SwitchPermission::name),
                           field("enabled", &SwitchPermission::enabled));
  }
};

struct ReadJobInitResult {
  static constexpr std::string_view variant_name = "ReadJobInitResult";
  int32_t id = 0;
  int32_t file_num = 0;
  bool include_hidden = false;
  int32_t conn_id = 0;
  OkOrErr<Bytes> result;
  bool operator==(const ReadJobInitResult&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(
        field("id", &ReadJobInitResult::id), field("file_num", &ReadJobInitResult::file_num),
        field("include_hidden", &ReadJobInitResult::include_hidden),
        field("conn_id", &ReadJobInitResult::conn_id), field("result", &ReadJobInitResult::result));
  }
};

// `data` is never carried: it is not written, a received "data" key is skipped as unknown, and
// a decoded value holds it empty.
struct FileBlockFromCM {
  static constexpr std::string_view variant_name = "FileBlockFromCM";
  int32_t id = 0;
  int32_t file_num = 0;
  ByteBuffer data;
  bool compressed = false;
  int32_t conn_id = 0;
  bool operator==(const FileBlockFromCM&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("id", &FileBlockFromCM::id),
                           field("file_num", &FileBlockFromCM::file_num),
                           field("compressed", &FileBlockFromCM::compressed),
                           field("conn_id", &FileBlockFromCM::conn_id));
  }
};

struct FileReadDone {
  static constexpr std::string_view variant_name = "FileReadDone";
  int32_t id = 0;
  int32_t file_num = 0;
  int32_t conn_id = 0;
  bool operator==(const FileReadDone&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("id", &FileReadDone::id),
                           field("file_num", &FileReadDone::file_num),
                           field("conn_id", &FileReadDone::conn_id));
  }
};

struct FileReadError {
  static constexpr std::string_view variant_name = "FileReadError";
  int32_t id = 0;
  int32_t file_num = 0;
  std::string err;
  int32_t conn_id = 0;
  bool operator==(const FileReadError&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(
        field("id", &FileReadError::id), field("file_num", &FileReadError::file_num),
        field("err", &FileReadError::err), field("conn_id", &FileReadError::conn_id));
  }
};

struct FileDigestFromCM {
  static constexpr std::string_view variant_name = "FileDigestFromCM";
  int32_t id = 0;
  int32_t file_num = 0;
  uint64_t last_modified = 0;
  uint64_t file_size = 0;
  bool is_resume = false;
  int32_t conn_id = 0;
  bool operator==(const FileDigestFromCM&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("id", &FileDigestFromCM::id),
                           field("file_num", &FileDigestFromCM::file_num),
                           field("last_modified", &FileDigestFromCM::last_modified),
                           field("file_size", &FileDigestFromCM::file_size),
                           field("is_resume", &FileDigestFromCM::is_resume),
                           field("conn_id", &FileDigestFromCM::conn_id));
  }
};

struct AllFilesResult {
  static constexpr std::string_view variant_name = "AllFilesResult";
  int32_t id = 0;
  int32_t conn_id = 0;
  std::string path;
  OkOrErr<Bytes> result;
  bool operator==(const AllFilesResult&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(
        field("id", &AllFilesResult::id), field("conn_id", &AllFilesResult::conn_id),
        field("path", &AllFilesResult::path), field("result", &AllFilesResult::result));
  }
};

struct SystemInfo : Newtype<"SystemInfo", std::optional<std::string>> {};
struct ClickTime : Newtype<"ClickTime", int64_t> {};
struct MouseMoveTime : Newtype<"MouseMoveTime", int64_t> {};
struct Authorize : Unit<"Authorize"> {};
struct Close : Unit<"Close"> {};
struct UserSid : Newtype<"UserSid", std::optional<uint32_t>> {};
struct OnlineStatus : Newtype<"OnlineStatus", std::optional<std::pair<int64_t, bool>>> {};
// (setting name, value): a read when the value is absent, a write otherwise.
struct Config : Newtype<"Config", std::pair<std::string, std::optional<std::string>>> {};
struct Options : Newtype<"Options", std::optional<std::map<std::string, std::string>>> {};
struct NatType : Newtype<"NatType", std::optional<int32_t>> {};
// (secret key, public key).
struct ConfirmedKey : Newtype<"ConfirmedKey", std::optional<std::pair<Bytes, Bytes>>> {};
struct RawMessage : Newtype<"RawMessage", Bytes> {};
struct Socks : Newtype<"Socks", std::optional<zul_common::config::Socks5Server>> {};
struct FS : Newtype<"FS", ipc::FS> {};
struct Test : Unit<"Test"> {};
struct SyncConfig : Newtype<"SyncConfig", std::optional<zul_common::Box<ConfigPair>>> {};
struct ClipboardFileEnabled : Newtype<"ClipboardFileEnabled", bool> {};
struct PrivacyModeState
    : Newtype<"PrivacyModeState",
              std::tuple<int32_t, privacy_mode::PrivacyModeState, std::string>> {};
struct TestRendezvousServer : Unit<"TestRendezvousServer"> {};
struct Deployed : Unit<"Deployed"> {};
struct Keyboard : Newtype<"Keyboard", DataKeyboard> {};
struct KeyboardResponse : Newtype<"KeyboardResponse", DataKeyboardResponse> {};
struct Mouse : Newtype<"Mouse", DataMouse> {};
struct Control : Newtype<"Control", DataControl> {};
struct Theme : Newtype<"Theme", std::string> {};
struct Language : Newtype<"Language", std::string> {};
struct Empty : Unit<"Empty"> {};
struct Disconnected : Unit<"Disconnected"> {};
struct DataPortableService : Newtype<"DataPortableService", ipc::DataPortableService> {};
struct SwitchSidesRequest : Newtype<"SwitchSidesRequest", std::string> {};
struct SwitchSidesUuid
    : TupleVariant<"SwitchSidesUuid", std::string, std::string, std::optional<bool>> {};
struct SwitchSidesBack : Unit<"SwitchSidesBack"> {};
struct UrlLink : Newtype<"UrlLink", std::string> {};
struct VoiceCallIncoming : Unit<"VoiceCallIncoming"> {};
struct StartVoiceCall : Unit<"StartVoiceCall"> {};
struct VoiceCallResponse : Newtype<"VoiceCallResponse", bool> {};
struct CloseVoiceCall : Newtype<"CloseVoiceCall", std::string> {};
struct FileTransferLog : Newtype<"FileTransferLog", std::pair<std::string, std::string>> {};
struct CmErr : Newtype<"CmErr", std::string> {};
struct CheckHwcodec : Unit<"CheckHwcodec"> {};
struct VideoConnCount : Newtype<"VideoConnCount", std::optional<uint64_t>> {};
struct WaylandScreencastRestoreToken
    : Newtype<"WaylandScreencastRestoreToken", std::pair<std::string, std::string>> {};
// The hardware-codec capability record as its JSON text, carried without being parsed.
struct HwCodecConfig : Newtype<"HwCodecConfig", std::optional<std::string>> {};
struct RemoveTrustedDevices : Newtype<"RemoveTrustedDevices", std::vector<ByteBuffer>> {};
struct ClearTrustedDevices : Unit<"ClearTrustedDevices"> {};
struct InstallOption
    : Newtype<"InstallOption", std::optional<std::pair<std::string, std::string>>> {};
struct ControllingSessionCount : Newtype<"ControllingSessionCount", uint64_t> {};
struct ControlledPeers : Newtype<"ControlledPeers", std::vector<std::string>> {};
// (proxy setting, value of "allow-websocket").
struct SocksWs : Newtype<"SocksWs", std::optional<zul_common::Box<SocksWsPair>>> {};
struct Whiteboard : Newtype<"Whiteboard", std::pair<std::string, whiteboard::CustomEvent>> {};
struct ControlPermissionsRemoteModify
    : Newtype<"ControlPermissionsRemoteModify", std::optional<bool>> {};

using Variant =
    std::variant<Login, ChatMessage, SwitchPermission, SystemInfo, ClickTime, MouseMoveTime,
                 Authorize, Close, UserSid, OnlineStatus, Config, Options, NatType, ConfirmedKey,
                 RawMessage, Socks, FS, Test, SyncConfig, ClipboardFileEnabled, PrivacyModeState,
                 TestRendezvousServer, Deployed, Keyboard, KeyboardResponse, Mouse, Control, Theme,
                 Language, Empty, Disconnected, DataPortableService, SwitchSidesRequest,
                 SwitchSidesUuid, SwitchSidesBack, UrlLink, VoiceCallIncoming, StartVoiceCall,
                 VoiceCallResponse, CloseVoiceCall, FileTransferLog, CmErr, ReadJobInitResult,
                 FileBlockFromCM, FileReadDone, FileReadError, FileDigestFromCM, AllFilesResult,
                 CheckHwcodec, VideoConnCount, WaylandScreencastRestoreToken, HwCodecConfig,
                 RemoveTrustedDevices, ClearTrustedDevices, InstallOption, ControllingSessionCount,
                 ControlledPeers, SocksWs, Whiteboard, ControlPermissionsRemoteModify>;

}  // namespace data

// One message. Its codec is built once, in data.cpp.
struct Data : data::Variant {
  using Variant = data::Variant;
  using Variant::Variant;
};

// The index of alternative A in Data, at compile time: data_index_of<data::Close>() is 7.
template <class A>
constexpr size_t data_index_of() {
  return []<class... As>(std::type_identity<std::variant<As...>>) {
    constexpr bool match[] = {std::is_same_v<A, As>...};
    for (size_t i = 0; i < sizeof...(As); ++i)
      if (match[i]) return i;
    return std::variant_npos;
  }(std::type_identity<data::Variant>{});
}

// The place of a message's variant in declaration order, 0 to 59. The one thing about a
// message that may be logged.
inline size_t data_index(const Data& d) {
  return d.index();
}

// The compact JSON text of a message. Never fails.
std::string encode_data(const Data& d);
// Appends the compact JSON text of a message to `out` (after a frame header, for example).
void encode_data_append(std::string& out, const Data& d);
// Appends the text encode_data_append gives the reply to a fetch,
// Data{data::SyncConfig{Box(ConfigPair(config, config2))}}, written from the records where
// they stand: a caller holding them under their read locks need not copy them.
void encode_sync_config_append(std::string& out, const zul_common::config::Config& config,
                               const zul_common::config::Config2& config2);
// The message in one frame's text, or an error when the text is not one valid message. The
// error text says only that decoding failed.
zul_common::Result<Data> decode_data(std::string_view text);

}  // namespace libkorvel::ipc

template <>
struct zul_common::json::Codec<libkorvel::ipc::Data> {
  static void write(Writer& w, const libkorvel::ipc::Data& v);
  static bool read(Value v, Mode mode, libkorvel::ipc::Data& out);
};

/*
 * Serves one request by picking a serve overload from the type held in the variant, and sends any
 * reply back on the same connection. In several requests an optional payload chooses the
 * direction: empty asks for the current value, while a filled one is a write or is dropped. Writes
 * that touch a store share one pattern: change the record inside a DeferredStores scope, close the
 * scope, then await the named store before replying or restarting anything. Each coroutine takes
 * its request by value, so references into it stay good across the waits.
 */
#include "src/ipc/general_requests.h"

#include <sodium.h>
#include <uuid/uuid.h>

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "libs/ferrow/src/common/hwcodec.h"
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/network_state.h"
#include "libs/zul_common/src/config/store_writer.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/sodium_init.h"
#include "libs/zul_common/src/text.h"
#include "src/common/common.h"
#include "src/common/latency_test.h"
#include "src/common/nat_test.h"
#include "src/ipc/check_if_restart.h"
#include "src/ipc/config_requests.h"
#include "src/ipc/connection.h"
#include "src/ipc/process_close.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/rendezvous_mediator/rendezvous_mediator.h"
#include "src/server/connection/connection.h"
#include "src/ui_interface/ui_interface.h"
#include "src/zuls_http/sync/sync.h"

namespace libkorvel::ipc {

namespace {

namespace asio = boost::asio;
namespace hwcodec = ferrow::common::hwcodec;
using server::connection::Uuid;
using zul_common::config::Config;
using zul_common::config::DeferredStores;
using zul_common::config::stored;

constexpr char kPrivacyModeImplKey[] = "privacy-mode-impl-key";

// A guard whose making and ending leave a trace line, so the order of a write's steps can be
// followed in the log.
template <class Guard>
class Traced {
 public:
  explicit Traced(std::string_view name) : name_(name) {
    // Made in the body, so the "made" line appears only once the guard's constructor has returned.
    guard_.emplace();
    LOG_TRACE("{} made", name_);
  }
  ~Traced() {
    // Ended by hand before logging. Left to the member's own destruction, the guard would end
    // after the "ended" line and the log would show the wrong order.
    guard_.reset();
    LOG_TRACE("{} ended", name_);
  }
  // A copy would log a second end for the same name. Declaring these also rules out moves.
  Traced(const Traced&) = delete;
  Traced& operator=(const Traced&) = delete;

 private:
  // Only a view, so the text has to outlive the guard; the callers here pass string literals.
  std::string_view name_;
  std::optional<Guard> guard_;
};

// The guards of an options write. Members end in reverse order: the NAT-test guard first.
struct OptionsWriteGuards {
  // C++ ties both making and ending to the order of declaration, so swapping these two lines would
  // reverse both.
  Traced<CheckIfRestart> restart{"restart guard"};
  Traced<common::CheckTestNatType> nat{"NAT-test guard"};
};

// Replies are built as named values before the co_await: a temporary built inside a co_await
// expression is destroyed twice by this compiler.
asio::awaitable<void> reply(Connection& conn, const Data& message) {
  // Both references are used while the send is suspended. This holds because callers await reply
  // at once, with the message a local of their own frame.
  LOG_TOLERATED(co_await conn.send(message));
}

// The text of a path, or the empty text when it is not UTF-8.
std::string utf8_or_empty(const std::filesystem::path& path) {
  // A Linux path may hold bytes that are not UTF-8, which JSON text cannot carry. The whole path
  // is then dropped, not repaired.
  std::string text = path.string();
  return zul_common::text::is_valid_utf8(text) ? text : std::string();
}

// ---- Switch-sides tokens ----

Uuid new_uuid_v4() {
  // libsodium has to be initialized before its random generator is used.
  zul_common::init_sodium();
  Uuid uuid;
  randombytes_buf(uuid.data(), uuid.size());
  // Keeps the low four bits and sets the high four to 4: 0xab becomes 0x0b, then 0x4b.
  uuid[6] = static_cast<uint8_t>((uuid[6] & 0x0f) | 0x40);  // version 4
  // Keeps the low six bits and sets the top two to binary 10: 0xff becomes 0x3f, then 0xbf. The
  // first digit of this byte is therefore 8, 9, a or b.
  uuid[8] = static_cast<uint8_t>((uuid[8] & 0x3f) | 0x80);  // RFC 4122 variant
  return uuid;
}

// The lower-case hyphenated form, 36 characters.
std::string uuid_text(const Uuid& uuid) {
  // 36 characters and the terminating zero that uuid_unparse_lower writes.
  char text[37];
  uuid_unparse_lower(uuid.data(), text);
  return text;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Negative, so that a bad character cannot be mistaken for the digit 0.
  return -1;
}

// A UUID written as 32 hexadecimal digits in either case, plain or in the hyphenated
// 8-4-4-4-12 form, optionally braced or behind "urn:uuid:".
std::optional<Uuid> parse_uuid(std::string_view text) {
  // Only one wrapper is taken off, and the prefix must be in lower case. Braces behind the prefix
  // stay and fail the length check below.
  if (text.starts_with("urn:uuid:")) {
    text.remove_prefix(9);
  } else if (text.size() >= 2 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, text.size() - 2);
  }
  // The length alone chooses the form: "{" plus 36 characters plus "}" is 38 long and arrives here
  // as 36.
  const bool hyphenated = text.size() == 36;
  if (!hyphenated && text.size() != 32) return std::nullopt;
  Uuid uuid{};
  // Counts digits, while i counts characters. Both forms give 32 digits, 36 less 4 hyphens or 32
  // plain, so digit / 2 stays within 0 to 15.
  size_t digit = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      continue;
    }
    const int v = hex_value(text[i]);
    if (v < 0) return std::nullopt;
    // Two digits make one byte, the high half first: for "a7" the byte is 0x0a after the first
    // digit and 0xa7 after the second.
    uuid[digit / 2] = static_cast<uint8_t>(uuid[digit / 2] << 4 | v);
    ++digit;
  }
  return uuid;
}

// ---- One overload per request that the table answers or acts on ----

template <class Request>
asio::awaitable<void> serve(Request, Connection&) {
  // Not acted on here: dropped, and the connection goes on.
  co_return;
}

asio::awaitable<void> serve(data::SystemInfo, Connection& conn) {
  std::string text =
      fmt::format("log_path: {}, config: {}, username: {}", utf8_or_empty(Config::log_path()),
                  utf8_or_empty(Config::file_("")), common::username());
  const Data message{data::SystemInfo{std::move(text)}};
  co_await reply(conn, message);
}

asio::awaitable<void> serve(data::ClickTime, Connection& conn) {
  const Data message{data::ClickTime{server::connection::CLICK_TIME.load()}};
  co_await reply(conn, message);
}

asio::awaitable<void> serve(data::MouseMoveTime, Connection& conn) {
  const Data message{data::MouseMoveTime{server::connection::MOUSE_MOVE_TIME.load()}};
  co_await reply(conn, message);
}

asio::awaitable<void> serve(data::Close, Connection&) {
  co_await close_process();
}

asio::awaitable<void> serve(data::OnlineStatus, Connection& conn) {
  const std::pair<int64_t, bool> status(zul_common::config::get_online_state(),
                                        Config::get_key_confirmed());
  const Data message{data::OnlineStatus{status}};
  co_await reply(conn, message);
}

asio::awaitable<void> serve(data::Config request, Connection& conn) {
  co_await handle_config_request(std::move(request), conn);
}

asio::awaitable<void> serve(data::Options request, Connection& conn) {
  if (!request.value) {
    const Data message{data::Options{Config::get_options()}};
    co_await reply(conn, message);
    co_return;
  }
  // A reference into the request, which lives in this coroutine's frame until the handler ends.
  std::map<std::string, std::string>& options = *request.value;
  // Made only for a write, as a read has returned above, and held until the end so that the
  // acknowledgement is sent before they end.
  const OptionsWriteGuards guards;
  if (auto key = options.find(kPrivacyModeImplKey); key != options.end()) {
    // Has to come before set_options, which moves the map that key points into. The switch happens
    // whenever the key is present, also when its value equals the stored one.
    privacy_mode::switch_impl(key->second);
    LOG_TRACE("privacy mode switch done");
  }
  {
    // The inner block closes this scope before the wait below, so it covers the setter alone.
    const DeferredStores deferred;
    Config::set_options(std::move(options));
  }
  co_await stored("2");
  LOG_TRACE("options stored");
  // An acknowledgement has no map, which tells it from the answer to a read.
  const Data message{data::Options{}};
  co_await reply(conn, message);
  LOG_TRACE("options acknowledged");
}

asio::awaitable<void> serve(data::NatType, Connection& conn) {
  const Data message{data::NatType{Config::get_nat_type()}};
  co_await reply(conn, message);
}

asio::awaitable<void> serve(data::ConfirmedKey request, Connection& conn) {
  if (request.value) co_return;
  data::ConfirmedKey answer;
  // Without a confirmed key the answer still goes out, but empty, so the peer is not left waiting.
  if (Config::get_key_confirmed()) answer.value = Config::get_key_pair();
  const Data message{std::move(answer)};
  co_await reply(conn, message);
}

asio::awaitable<void> serve(data::Socks request, Connection& conn) {
  if (!request.value) {
    const Data message{data::Socks{Config::get_socks()}};
    co_await reply(conn, message);
    co_return;
  }
  const Traced<common::CheckTestNatType> nat("NAT-test guard");
  std::optional<zul_common::config::Socks5Server> setting = std::move(request.value);
  // setting holds a value here, as the empty request returned above; after the reset it may hold
  // none.
  if (setting->proxy.empty()) setting.reset();
  {
    const DeferredStores deferred;
    Config::set_socks(std::move(setting));
  }
  co_await stored("2");
  // Raised only after the store was awaited. The NAT-test guard is a local of the coroutine and so
  // ends after this call.
  rendezvous_mediator::RendezvousMediator::restart();
  LOG_INFO("socks updated");
}

asio::awaitable<void> serve(data::TestRendezvousServer, Connection&) {
  common::test_rendezvous_server();
  co_return;
}

asio::awaitable<void> serve(data::Deployed, Connection&) {
  // Cleared first, so that whatever the restart sets off finds the flag already false.
  rendezvous_mediator::NEEDS_DEPLOY.store(false);
  rendezvous_mediator::RendezvousMediator::restart();
  co_return;
}

asio::awaitable<void> serve(data::SwitchSidesRequest request, Connection& conn) {
  const Uuid uuid = new_uuid_v4();
  // The token is registered before the peer learns it, so a SwitchSidesUuid sent right after the
  // reply finds it.
  server::connection::insert_switch_sides_uuid(std::move(request.value), uuid);
  const Data message{data::SwitchSidesRequest{uuid_text(uuid)}};
  co_await reply(conn, message);
}

asio::awaitable<void> serve(data::SwitchSidesUuid request, Connection& conn) {
  // These names refer into request, so setting outcome below fills in the very message that is
  // sent back, with text and id unchanged.
  auto& [text, id, outcome] = request.values;
  if (outcome) co_return;
  const std::optional<Uuid> uuid = parse_uuid(text);
  // Text that is no UUID gives false without the removal being tried; otherwise the result of the
  // removal is the answer.
  outcome = uuid && server::connection::remove_pending_switch_sides_uuid(id, *uuid);
  const Data message{std::move(request)};
  co_await reply(conn, message);
}

asio::awaitable<void> serve(data::CheckHwcodec, Connection&) {
  hwcodec::start_check_process();
  co_return;
}

asio::awaitable<void> serve(data::VideoConnCount request, Connection& conn) {
  if (request.value) co_return;
  const uint64_t count = server::connection::video_conn_count();
  const Data message{data::VideoConnCount{count}};
  co_await reply(conn, message);
}

asio::awaitable<void> serve(data::WaylandScreencastRestoreToken request, Connection& conn) {
  auto& [key, command] = request.value;
  // A command other than "get" and "clear" falls through both branches and gets no reply.
  if (command == "get") {
    std::string value = ui_interface::get_local_option(key);
    const Data message{data::WaylandScreencastRestoreToken{std::pair(key, std::move(value))}};
    co_await reply(conn, message);
  } else if (command == "clear") {
    {
      const DeferredStores deferred;
      ui_interface::set_local_option(key, "");
    }
    co_await stored("_local");
    const Data message{data::WaylandScreencastRestoreToken{std::pair(key, std::string())}};
    co_await reply(conn, message);
  }
}

asio::awaitable<void> serve(data::HwCodecConfig request, Connection& conn) {
  if (!request.value) {
    data::HwCodecConfig answer;
    // With no record the answer goes out without a value. A write, further down, gets no reply at
    // all.
    if (std::optional<hwcodec::HwCodecConfig> record = hwcodec::HwCodecConfig::get_set_value()) {
      answer.value = hwcodec::to_json(*record);
    }
    const Data message{std::move(answer)};
    co_await reply(conn, message);
    co_return;
  }
  {
    const DeferredStores deferred;
    hwcodec::HwCodecConfig::set(*request.value);
  }
  co_await stored(hwcodec::kHwcodecSuffix);
}

asio::awaitable<void> serve(data::RemoveTrustedDevices request, Connection&) {
  // Copies each identifier into the byte type the configuration takes. An empty list is not a
  // special case and still goes through the setter and the wait.
  const std::vector<zul_common::config::Bytes> hwids(request.value.begin(), request.value.end());
  {
    const DeferredStores deferred;
    Config::remove_trusted_devices(hwids);
  }
  co_await stored("2");
}

asio::awaitable<void> serve(data::ClearTrustedDevices, Connection&) {
  {
    const DeferredStores deferred;
    Config::set_trusted_devices({});
  }
  co_await stored("2");
}

asio::awaitable<void> serve(data::ControlledPeers request, Connection&) {
  zuls_http::sync::set_controlled_peers(std::move(request.value));
  co_return;
}

asio::awaitable<void> serve(data::SocksWs request, Connection& conn) {
  if (request.value) co_return;
  data::SocksWsPair pair(Config::get_socks(), Config::get_option("allow-websocket"));
  const Data message{data::SocksWs{zul_common::Box(std::move(pair))}};
  co_await reply(conn, message);
}

asio::awaitable<void> serve(data::ControlPermissionsRemoteModify, Connection& conn) {
  const std::optional<bool> state = server::connection::get_control_permission_state();
  const Data message{data::ControlPermissionsRemoteModify{state}};
  co_await reply(conn, message);
}

}  // namespace

asio::awaitable<void> handle_general_request(Data data, Connection& conn) {
  // Overload resolution prefers an exact non-template serve to the template. A new variant without
  // its own overload therefore compiles and is quietly dropped.
  co_await std::visit([&conn](auto& request) { return serve(std::move(request), conn); },
                      static_cast<Data::Variant&>(data));
}

}  // namespace libkorvel::ipc

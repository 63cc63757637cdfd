// The general request set on an ordinary channel, through an in-process server and a peer
// played by the test. Close ends the process and is tried through the host program of the
// e2e tests instead.
#include "src/ipc/general_requests.h"

#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/ferrow/src/common/hwcodec.h"
#include "libs/zul_common/src/base64.h"
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/trusted_devices.h"
#include "libs/zul_common/src/process_state.h"
#include "src/common/common.h"
#include "src/ipc/handle.h"
#include "src/privacy_mode/privacy_mode.h"
#include "src/rendezvous_mediator/rendezvous_mediator.h"
#include "src/server/connection/connection.h"
#include "src/ui_interface/ui_interface.h"
#include "src/zuls_http/sync/sync.h"
#include "tests/libkorvel/peer_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/own_channel.h"
#include "tests/support/uuid_form.h"

namespace libkorvel::ipc {
namespace {

namespace asio = boost::asio;
namespace connection = server::connection;
namespace hwcodec = ferrow::common::hwcodec;
using rendezvous_mediator::NEEDS_DEPLOY;
using rendezvous_mediator::SHOULD_EXIT;
using zul_common::config::Config;
using zul_common::config::Socks5Server;
using zul_common::config::TrustedDevice;

// Raw frame that exchange() sends behind each request; its reply carries a list, and that marks
// where the frames of the request end.
constexpr std::string_view kFetch = R"({"t":"SyncConfig","c":null})";

// Secrets held by the configuration while the requests run; none may reach the log.
constexpr std::string_view kSalt = "SaltSecret4711";
constexpr std::string_view kPin = "UnlockPin8642";
constexpr std::string_view kProxyPassword = "ProxyPassword9531";
constexpr std::string_view kPasswordStorage = "PlainPassword2468";
// Stored before the table runs and read back whole by the Socks and SocksWs rows, so
// kProxyPassword does travel in replies while it must stay out of the log.
const Socks5Server kProxy{"127.0.0.1:1080", "proxy-user", std::string(kProxyPassword)};

// Sent by the HwCodecConfig write row and expected back unchanged by the read row after it.
const std::string kHwcodecRecord =
    R"({"signature":3,"ram_encode":[],"ram_decode":[{"name":"hevc","format":"H265",)"
    R"("priority":1,"hwdevice":"AV_HWDEVICE_TYPE_NONE"}]})";

// A privacy-mode implementation that only remembers, when it is made, whether the options
// write that switched to it had already stored its map.
class RecordingPrivacyMode : public privacy_mode::PrivacyMode {
 public:
  // Holds nothing but the key; what the store contained at the switch is noted by the creator
  // lambda in the options test, just before this constructor runs.
  explicit RecordingPrivacyMode(std::string key) : key_(std::move(key)) {}
  bool impl_flag() override { return false; }
  zul_common::Result<void> init() override { return {}; }
  void clear() override {}
  zul_common::Result<bool> turn_on_privacy(int32_t) override { return false; }
  zul_common::Result<void> turn_off_privacy(
      int32_t, std::optional<privacy_mode::PrivacyModeState>) override {
    return {};
  }
  int32_t pre_conn_id() const override { return 0; }
  // Lets the test tell which implementation is installed after the switch.
  std::string get_impl_key() const override { return key_; }

 private:
  std::string key_;
};

// One request and what it must give: the exact replies (usually one, none for requests
// without reply), unless `check_reply` decides instead; `before` prepares, `after` checks the
// effects.
struct Row {
  // Shown through SCOPED_TRACE when a check of this row fails.
  std::string name;
  // A function and not a value, because it is called after `before`, once the row's state is in
  // place.
  std::function<Data()> request;
  // Called after the exchange, so an expected reply may be built from the configuration as it
  // stands then. An empty list demands that no frame came.
  std::vector<std::function<std::string()>> replies;
  // The default does nothing, which lets the test loop call it without a check for an empty
  // function.
  std::function<void()> before = [] {};
  // When set, it replaces the comparison and `replies` is ignored.
  std::function<void(const std::vector<std::string>&)> check_reply = nullptr;
  std::function<void()> after = [] {};
};

// A reply known in advance, compared as exact text; this pins the wire form as well as the values.
std::function<std::string()> json(std::string text) {
  return [text = std::move(text)] { return text; };
}
// A reply put through the same encoder as the server's messages. `message` runs when the reply is
// checked, so it can read live state such as Config::get_options().
std::function<std::string()> encoded(std::function<Data()> message) {
  return [message = std::move(message)] { return encode_data(message()); };
}

class GeneralRequestsTest : public test_support::OwnChannelTest {
 protected:
  void SetUp() override {
    OwnChannelTest::SetUp();
    // The servers are never reached directly here, before and after any write: no NAT test.
    Config::set_option("allow-websocket", "Y");
    // The codec check starts a harmless program, never this test binary.
    hwcodec::testing::CheckSettings check;
    // A program that exits at once with success, whatever arguments it gets.
    check.executable = "/bin/true";
    check.polls = 1;
    check.interval = std::chrono::milliseconds(10);
    check.pause = std::chrono::milliseconds(0);
    hwcodec::testing::set_check_settings(check);
  }

  void TearDown() override {
    // These tables and times are process-wide and the rows leave values in them, so they are reset
    // for the next test in the same process. The base class is torn down last, mirroring SetUp.
    connection::CLICK_TIME = 0;
    connection::MOUSE_MOVE_TIME = 0;
    connection::AUTHED_CONNS().conns.clear();
    connection::CONTROL_PERMISSIONS_ARRAY().entries.clear();
    connection::SWITCH_SIDES_UUID().entries.clear();
    connection::PENDING_SWITCH_SIDES_UUID().entries.clear();
    zuls_http::sync::set_controlled_peers({});
    OwnChannelTest::TearDown();
  }

  // A connection to the "_test" channel.
  test_peer::Fd connect() {
    return test_peer::Fd(test_support::connect_unix(Config::ipc_path("_test")));
  }

  // Sends `request`, then a fetch; the frames that came before the fetch's reply. The fetch
  // being answered shows that the connection went on.
  static std::vector<std::string> exchange(int fd, const Data& request) {
    // Both frames are written before anything is read. Since one connection answers them in order,
    // whatever arrives ahead of the fetch's reply belongs to `request`, and a request without
    // reply shows up as an empty list instead of a timeout.
    EXPECT_TRUE(test_support::write_frame(fd, encode_data(request)));
    EXPECT_TRUE(test_support::write_frame(fd, kFetch));
    std::vector<std::string> frames;
    // The bound keeps a server that floods the connection from holding the test here; no row
    // expects more than one frame.
    for (int i = 0; i < 8; ++i) {
      std::optional<std::string> frame = test_support::read_frame(fd);
      if (!frame) {
        // A non-fatal failure, as the ASSERT macros cannot be used in a function that returns a
        // value. The frames read so far still go back to the caller.
        ADD_FAILURE() << "the connection ended or went silent";
        break;
      }
      // The opening bracket matters: a SyncConfig frame with a null content does not match and is
      // collected like any other frame.
      if (frame->starts_with(R"({"t":"SyncConfig","c":[)")) break;
      frames.push_back(std::move(*frame));
    }
    return frames;
  }
};

// How many pending switch-sides tokens `id` has.
size_t pending_entries(const std::string& id) {
  // The server works on this table from its own thread in the same process, so the count is taken
  // under the table's lock.
  auto& table = connection::PENDING_SWITCH_SIDES_UUID();
  std::lock_guard lock(table.mutex);
  return table.entries.count(id);
}

// The rows run in the order given, on one connection and one process-wide state, and several build
// on an earlier one. The pending token for peer-8, the "abc" restore token, the hwcodec record and
// the trusted device that is kept all pass from row to row, so moving or removing a row can break
// those after it.
std::vector<Row> rows() {
  // The token differs from run to run, so its form is checked and not its text. The ASSERT macros
  // leave just this lambda; the row's `after` still runs.
  const auto uuid_v4 = [](const std::vector<std::string>& frames) {
    ASSERT_EQ(frames.size(), 1u);
    auto reply = decode_data(frames[0]);
    auto* token = reply ? std::get_if<data::SwitchSidesRequest>(&*reply) : nullptr;
    ASSERT_NE(token, nullptr) << frames[0];
    EXPECT_TRUE(test_support::is_lower_case_v4_uuid(token->value)) << token->value;
  };

  // The bytes of pending_text in order: 5, 6 give "0506", 0x47, 8 give "4708" and 0x89, 10 give
  // "890a". The 4 in 0x47 is the UUID version and the top bits of 0x89 are the standard variant,
  // so the text is a well-formed version 4 UUID.
  const connection::Uuid pending = {1, 2, 3, 4, 5, 6, 0x47, 8, 0x89, 10, 11, 12, 13, 14, 15, 16};
  const std::string pending_text = "01020304-0506-4708-890a-0b0c0d0e0f10";
  const TrustedDevice kept{{1, 1}, zul_common::config::now_ms(), "kept", "k", "Linux"};
  const TrustedDevice gone{{2, 2}, zul_common::config::now_ms(), "gone", "g", "Linux"};
  // Devices are compared by hardware id alone, which is also what the removal request names them
  // by.
  const auto hwids = [](const std::vector<TrustedDevice>& list) {
    std::vector<zul_common::config::Bytes> out;
    for (const auto& d : list) out.push_back(d.hwid);
    return out;
  };

  return {
      {"SystemInfo", [] { return Data{data::SystemInfo{}}; }, {encoded([] {
         // Built from the same sources on the test's side, since paths and user name depend on the
         // machine.
         return Data{data::SystemInfo{fmt::format("log_path: {}, config: {}, username: {}",
                                                  Config::log_path().string(),
                                                  Config::file_("").string(), common::username())}};
       })}},
      {"ClickTime",
       [] { return Data{data::ClickTime{}}; },
       {json(R"({"t":"ClickTime","c":1234})")},
       [] { connection::CLICK_TIME = 1234; }},
      {"MouseMoveTime",
       [] { return Data{data::MouseMoveTime{7}}; },
       {json(R"({"t":"MouseMoveTime","c":5678})")},
       [] { connection::MOUSE_MOVE_TIME = 5678; }},
      {"OnlineStatus",
       [] { return Data{data::OnlineStatus{}}; },
       {json(R"({"t":"OnlineStatus","c":[0,true]})")},
       [] { Config::set_key_confirmed(true); }},
      // Answered by the Config request's own handler; here only: at most a Config reply, and
      // the connection goes on.
      {"Config reads",
       [] {
         return Data{data::Config{{{"salt", std::nullopt}}}};
       },
       {},
       [] {},
       [](const std::vector<std::string>& frames) {
         EXPECT_LE(frames.size(), 1u);
         for (const auto& f : frames) EXPECT_TRUE(f.starts_with(R"({"t":"Config")")) << f;
       }},
      {"Options read", [] { return Data{data::Options{}}; }, {encoded([] {
         return Data{data::Options{Config::get_options()}};
       })}},
      {"Options write",
       [] {
         // A write replaces the whole option map, so allow-websocket is sent again; left out, it
         // would fall back to its default and the set-up's guard against the NAT test would be
         // gone.
         return Data{data::Options{std::map<std::string, std::string>{
             {"allow-websocket", "Y"}, {"custom-option", "written"}}}};
       },
       {json(R"({"t":"Options","c":null})")},
       [] {},
       nullptr,
       [] { EXPECT_EQ(Config::get_option("custom-option"), "written"); }},
      {"NatType",
       [] { return Data{data::NatType{}}; },
       {json(R"({"t":"NatType","c":2})")},
       [] { Config::set_nat_type(2); }},
      {"ConfirmedKey, not confirmed",
       [] { return Data{data::ConfirmedKey{}}; },
       {json(R"({"t":"ConfirmedKey","c":null})")},
       [] { Config::set_key_confirmed(false); }},
      {"ConfirmedKey, confirmed",
       [] { return Data{data::ConfirmedKey{}}; },
       {encoded([] { return Data{data::ConfirmedKey{Config::get_key_pair()}}; })},
       [] { Config::set_key_confirmed(true); }},
      {"ConfirmedKey with a payload",
       [] { return Data{data::ConfirmedKey{std::pair(data::Bytes{1}, data::Bytes{2})}}; },
       {}},
      {"Socks read", [] { return Data{data::Socks{}}; }, {encoded([] {
         return Data{data::Socks{kProxy}};
       })}},
      {"SocksWs read", [] { return Data{data::SocksWs{}}; }, {encoded([] {
         return Data{data::SocksWs{zul_common::Box(data::SocksWsPair(kProxy, "Y"))}};
       })}},
      {"SocksWs with a payload",
       [] { return Data{data::SocksWs{zul_common::Box(data::SocksWsPair(std::nullopt, "N"))}}; },
       {},
       [] {},
       nullptr,
       [] { EXPECT_EQ(Config::get_socks(), kProxy); }},
      {"Socks write",
       [] {
         // This password differs from kProxyPassword and is in the list of secrets searched for in
         // the log at the end.
         return Data{data::Socks{Socks5Server{"127.0.0.1:3128", "u2", "SocksWritePw31"}}};
       },
       {},
       [] { SHOULD_EXIT = false; },
       nullptr,
       [] {
         // The whole record is compared, so a write that lost the user name or the password would
         // fail here.
         EXPECT_EQ(Config::get_socks(), (Socks5Server{"127.0.0.1:3128", "u2", "SocksWritePw31"}));
         EXPECT_TRUE(SHOULD_EXIT);
       }},
      {"Socks write with an empty proxy text",
       [] {
         // An empty proxy text removes the setting as a whole: the user name and password sent
         // with it are dropped too.
         return Data{data::Socks{Socks5Server{"", "u3", "p3"}}};
       },
       {},
       [] { SHOULD_EXIT = false; },
       nullptr,
       [] {
         EXPECT_EQ(Config::get_socks(), std::nullopt);
         EXPECT_TRUE(SHOULD_EXIT);
         // Puts the first proxy back, so that its password is again in the configuration while the
         // remaining requests run.
         Config::set_socks(kProxy);
       }},
      {"TestRendezvousServer", [] { return Data{data::TestRendezvousServer{}}; }, {}},
      {"Deployed",
       [] { return Data{data::Deployed{}}; },
       {},
       [] {
         // Both flags start at the opposite of what is expected, so that the checks see the
         // request change them.
         NEEDS_DEPLOY = true;
         SHOULD_EXIT = false;
       },
       nullptr,
       [] {
         EXPECT_FALSE(NEEDS_DEPLOY);
         EXPECT_TRUE(SHOULD_EXIT);
       }},
      {"SwitchSidesRequest",
       [] { return Data{data::SwitchSidesRequest{"peer-7"}}; },
       {},
       [] {},
       uuid_v4,
       [] {
         auto& table = connection::SWITCH_SIDES_UUID();
         std::lock_guard lock(table.mutex);
         // The new token is filed under the id that came in the request.
         EXPECT_EQ(table.entries.count("peer-7"), 1u);
       }},
      {"SwitchSidesUuid, not a UUID",
       [] {
         return Data{data::SwitchSidesUuid{{{"not-a-uuid", "peer-8", std::nullopt}}}};
       },
       {json(R"({"t":"SwitchSidesUuid","c":["not-a-uuid","peer-8",false]})")},
       [pending] {
         auto& table = connection::PENDING_SWITCH_SIDES_UUID();
         std::lock_guard lock(table.mutex);
         // Plants a pending token with a fresh time. The malformed text must be answered with
         // false and leave this entry alone, because the next row uses it up.
         table.entries["peer-8"] = {std::chrono::steady_clock::now(), pending};
       },
       nullptr,
       [] { EXPECT_EQ(pending_entries("peer-8"), 1u); }},
      {"SwitchSidesUuid, the pending token",
       [pending_text] {
         return Data{data::SwitchSidesUuid{{{pending_text, "peer-8", std::nullopt}}}};
       },
       {json(fmt::format(R"({{"t":"SwitchSidesUuid","c":["{}","peer-8",true]}})", pending_text))},
       [] {},
       nullptr,
       [] { EXPECT_EQ(pending_entries("peer-8"), 0u); }},
      {"SwitchSidesUuid with an outcome",
       [pending_text] {
         // A message that already carries an outcome is itself an answer, so it gets none.
         return Data{data::SwitchSidesUuid{{{pending_text, "peer-8", true}}}};
       },
       {}},
      {"CheckHwcodec",
       [] { return Data{data::CheckHwcodec{}}; },
       {},
       [] {},
       nullptr,
       [] { EXPECT_TRUE(hwcodec::testing::check_started()); }},
      {"VideoConnCount",
       [] { return Data{data::VideoConnCount{}}; },
       {json(R"({"t":"VideoConnCount","c":2})")},
       [] {
         auto& table = connection::AUTHED_CONNS();
         std::lock_guard lock(table.mutex);
         // Three entries whose first fields are 0, 1 and 0 must give 2, so the reply cannot be the
         // plain length of the list.
         table.conns = {{0}, {1}, {0}};
       }},
      {"VideoConnCount with a payload", [] { return Data{data::VideoConnCount{5}}; }, {}},
      {"WaylandScreencastRestoreToken get",
       [] {
         // The second string is the command, and in the reply the stored value takes its place:
         // "get" goes out and "abc" comes back.
         return Data{data::WaylandScreencastRestoreToken{{{"restore-token", "get"}}}};
       },
       {json(R"({"t":"WaylandScreencastRestoreToken","c":["restore-token","abc"]})")},
       [] { ui_interface::set_local_option("restore-token", "abc"); }},
      {"WaylandScreencastRestoreToken set",
       [] {
         // "set" gets no reply and changes nothing: the value left by the row before must still be
         // there.
         return Data{data::WaylandScreencastRestoreToken{{{"restore-token", "set"}}}};
       },
       {},
       [] {},
       nullptr,
       [] { EXPECT_EQ(ui_interface::get_local_option("restore-token"), "abc"); }},
      {"WaylandScreencastRestoreToken clear",
       [] {
         return Data{data::WaylandScreencastRestoreToken{{{"restore-token", "clear"}}}};
       },
       {json(R"({"t":"WaylandScreencastRestoreToken","c":["restore-token",""]})")},
       [] {},
       nullptr,
       [] { EXPECT_EQ(ui_interface::get_local_option("restore-token"), ""); }},
      {"HwCodecConfig read, nothing set",
       [] { return Data{data::HwCodecConfig{}}; },
       {json(R"({"t":"HwCodecConfig","c":null})")}},
      {"HwCodecConfig write",
       [] { return Data{data::HwCodecConfig{kHwcodecRecord}}; },
       {},
       [] {},
       nullptr,
       [] { EXPECT_TRUE(std::filesystem::exists(Config::file_("_hwcodec"))); }},
      {"HwCodecConfig read", [] { return Data{data::HwCodecConfig{}}; }, {encoded([] {
         // Depends on the write in the row before. The read that expects null stands ahead of that
         // write for the same reason.
         return Data{data::HwCodecConfig{kHwcodecRecord}};
       })}},
      {"RemoveTrustedDevices",
       [gone] { return Data{data::RemoveTrustedDevices{{{data::ByteBuffer(gone.hwid)}}}}; },
       {},
       [kept, gone] {
         // Both devices are stored and the request names one, which shows that removal leaves the
         // other in place. The device that stays gives ClearTrustedDevices something to clear.
         Config::set_trusted_devices({kept, gone});
       },
       nullptr,
       [kept, hwids] { EXPECT_EQ(hwids(Config::get_trusted_devices()), hwids({kept})); }},
      {"ClearTrustedDevices",
       [] { return Data{data::ClearTrustedDevices{}}; },
       {},
       [] {},
       nullptr,
       [] { EXPECT_TRUE(Config::get_trusted_devices().empty()); }},
      {"InstallOption",
       [] { return Data{data::InstallOption{std::pair<std::string, std::string>("k", "v")}}; },
       {}},
      {"ControlledPeers",
       [] {
         return Data{data::ControlledPeers{{{"peer-a", "peer-b"}}}};
       },
       {},
       [] {},
       nullptr,
       [] {
         EXPECT_THAT(zuls_http::sync::controlled_peers(),
                     ::testing::ElementsAre("peer-a", "peer-b"));
       }},
      {"ControlPermissionsRemoteModify, no entries",
       [] { return Data{data::ControlPermissionsRemoteModify{true}}; },
       {json(R"({"t":"ControlPermissionsRemoteModify","c":null})")}},
      {"ControlPermissionsRemoteModify, one allowed",
       [] { return Data{data::ControlPermissionsRemoteModify{}}; },
       {json(R"({"t":"ControlPermissionsRemoteModify","c":true})")},
       [] {
         auto& table = connection::CONTROL_PERMISSIONS_ARRAY();
         std::lock_guard lock(table.mutex);
         // 2u << 22 is 8388608, bit 23 alone. The table is empty until this point, so the row that
         // expects null has to come first; that row also sends true, which shows that the payload
         // does not decide the answer.
         table.entries = {{2u << 22}};
       }},
  };
}

// The variants that the table answers or acts on, besides configuration sync and Close.
template <class... As>
std::set<size_t> indices_of() {
  // Expands to the position of each named type in the variant, for comparison with the loop index
  // over all alternatives.
  return {data_index_of<As>()...};
}

TEST_F(GeneralRequestsTest, EveryRowGivesItsReplyAndNoSecretReachesTheLog) {
  // Made before the secrets are stored, so that log lines caused by storing them are searched as
  // well.
  test_support::LogCapture logs;
  // Starts from the current record and changes two fields, which leaves the rest of the
  // configuration, the key pair included, as it was.
  Config record = Config::get();
  record.salt = std::string(kSalt);
  record.password = std::string(kPasswordStorage);
  Config::set(record);
  Config::set_unlock_pin(std::string(kPin));
  Config::set_socks(kProxy);
  const std::vector<uint8_t> secret_key = Config::get_key_pair().first;
  // An empty key would turn its encoded forms into empty strings; those are found at position 0 of
  // any message, and each log record would then look like a leak.
  ASSERT_FALSE(secret_key.empty());
  ASSERT_TRUE(start_server("_test"));
  test_peer::Fd client = connect();
  ASSERT_GE(client.get(), 0);

  for (const Row& row : rows()) {
    SCOPED_TRACE(row.name);
    row.before();
    // By the time this returns the fetch behind the request has been answered, so `after` looks at
    // state the request has already changed.
    const std::vector<std::string> frames = exchange(client.get(), row.request());
    if (row.check_reply) {
      row.check_reply(frames);
    } else {
      std::vector<std::string> expected;
      for (const auto& reply : row.replies) expected.push_back(reply());
      EXPECT_EQ(frames, expected);
    }
    row.after();
  }

  // The secret reads of the Config request; a value they answer is a secret too.
  std::vector<std::string> answered_secrets;
  // No fixed reply is expected for these names; the frames are read just to collect the values
  // that came back.
  for (const char* name :
       {"salt", "unlock-pin", "temporary-password", "permanent-password", "password-storage"}) {
    for (const std::string& frame :
         exchange(client.get(), Data{data::Config{{{name, std::nullopt}}}})) {
      auto reply = decode_data(frame);
      auto* value = reply ? std::get_if<data::Config>(&*reply) : nullptr;
      // A null answer has nothing to search for, and a value under four characters could turn up
      // in a log line by chance.
      if (value && value->value.second && value->value.second->size() >= 4) {
        answered_secrets.push_back(*value->value.second);
      }
    }
  }

  // Every variant outside the table: no reply, the connection goes on.
  const std::set<size_t> answered =
      indices_of<data::SyncConfig, data::Close, data::SystemInfo, data::ClickTime,
                 data::MouseMoveTime, data::OnlineStatus, data::Config, data::Options,
                 data::NatType, data::ConfirmedKey, data::Socks, data::SwitchSidesRequest,
                 data::SwitchSidesUuid, data::VideoConnCount, data::WaylandScreencastRestoreToken,
                 data::HwCodecConfig, data::SocksWs, data::ControlPermissionsRemoteModify>();
  const auto every = []<size_t... I>(std::index_sequence<I...>) {
    // One default-constructed message for each alternative, built by index, so a type added to the
    // variant is covered without a change here.
    return std::array<Data, sizeof...(I)>{Data{std::in_place_index<I>}...};
  }
  (std::make_index_sequence<std::variant_size_v<data::Variant>>{});
  for (size_t i = 0; i < every.size(); ++i) {
    // Skips what `answered` lists: Close would end the process, and a SyncConfig reply is the end
    // mark of exchange(). Table requests that give no reply, such as Deployed or
    // ClearTrustedDevices, are not in that set and are sent once more with empty content.
    if (answered.count(i) > 0) continue;
    EXPECT_THAT(exchange(client.get(), every[i]), ::testing::IsEmpty()) << "variant " << i;
  }

  // One line for each of the two Socks write rows. The direct Config::set_socks calls and the
  // SocksWs message with a payload add none.
  EXPECT_EQ(logs.count("socks updated"), 2u);

  std::vector<std::string> secrets = {std::string(kSalt),
                                      std::string(kPin),
                                      std::string(kProxyPassword),
                                      std::string(kPasswordStorage),
                                      "SocksWritePw31",
                                      zul_common::base64::encode(secret_key)};
  std::string hex;
  // Two digits per byte, so 10 becomes "0a" and the text matches an ordinary hex dump.
  for (uint8_t b : secret_key) hex += fmt::format("{:02x}", b);
  secrets.push_back(hex);
  // The decimal form, such as "1, 2, 3", as a formatted byte vector would show it between its
  // brackets.
  secrets.push_back(fmt::format("{}", fmt::join(secret_key, ", ")));
  secrets.insert(secrets.end(), answered_secrets.begin(), answered_secrets.end());
  // Without records the search below would pass without having looked at anything.
  ASSERT_FALSE(logs.records().empty());
  for (const auto& r : logs.records()) {
    for (const std::string& secret : secrets) {
      EXPECT_EQ(r.message.find(secret), std::string::npos) << r.message;
    }
  }
}

// The trace lines of an options write, in the order they came.
std::vector<std::string> write_steps(const test_support::LogCapture& logs) {
  // A filter only; the order of the result comes from the log. A step whose text is missing here
  // is dropped silently, so a reworded trace line has to be changed in this set as well.
  static const std::set<std::string> steps = {
      "restart guard made",   "NAT-test guard made",  "privacy mode switch done", "options stored",
      "options acknowledged", "NAT-test guard ended", "restart guard ended"};
  std::vector<std::string> out;
  for (const auto& m : logs.messages(zul_common::log::Level::Trace)) {
    if (steps.count(m) > 0) out.push_back(m);
  }
  return out;
}

// Two writes on one connection: the first names a privacy mode and stops the service, the second
// does neither. The trace lines prove the order of the steps, and the creator lambda proves from
// the inside that the switch comes before the store.
TEST_F(GeneralRequestsTest, OptionsWriteRunsGuardsSwitchStoreAndAcknowledgementInOrder) {
  test_support::LogCapture logs;
  // The implementation is made by the switch; it notes what the store held at that moment.
  std::optional<std::string> stored_at_switch;
  (*privacy_mode::PRIVACY_MODE_CREATOR().lock())["privacy_mode_impl_test"] =
      [&stored_at_switch](const std::string& key) {
        // Runs on the server's side in the middle of the write, the one moment at which the order
        // of switch and store can be seen from the store itself.
        stored_at_switch = Config::get_option("custom-option");
        return std::make_unique<RecordingPrivacyMode>(key);
      };
  ASSERT_TRUE(start_server("_test"));
  test_peer::Fd client = connect();
  const Data write{data::Options{
      std::map<std::string, std::string>{{"allow-websocket", "Y"},
                                         {"custom-option", "after"},
                                         {"privacy-mode-impl-key", "privacy_mode_impl_test"},
                                         {"stop-service", "Y"}}}};
  EXPECT_THAT(exchange(client.get(), write), ::testing::ElementsAre(R"({"t":"Options","c":null})"));
  // An optional that was never set is unequal to any string, so this also proves that the creator
  // was called.
  EXPECT_EQ(stored_at_switch, "");
  EXPECT_EQ(Config::get_option("custom-option"), "after");
  EXPECT_EQ((*privacy_mode::PRIVACY_MODE().lock())->get_impl_key(), "privacy_mode_impl_test");
  // Raised by the restart guard, because the write changed stop-service.
  EXPECT_TRUE(SHOULD_EXIT);
  EXPECT_THAT(
      write_steps(logs),
      ::testing::ElementsAre("restart guard made", "NAT-test guard made",
                             "privacy mode switch done", "options stored", "options acknowledged",
                             "NAT-test guard ended", "restart guard ended"));

  // Without the key there is no switch; the rest is the same.
  logs.clear();
  // The first write left the flag up; without this reset the last check would pass whatever the
  // second write did.
  SHOULD_EXIT = false;
  // The map leaves out stop-service, which takes it from Y back to its default. That counts as a
  // change, so the flag must go up again.
  exchange(client.get(),
           Data{data::Options{std::map<std::string, std::string>{{"allow-websocket", "Y"}}}});
  EXPECT_THAT(write_steps(logs),
              ::testing::ElementsAre("restart guard made", "NAT-test guard made", "options stored",
                                     "options acknowledged", "NAT-test guard ended",
                                     "restart guard ended"));
  EXPECT_TRUE(SHOULD_EXIT) << "stop-service went back to its default";
}

// An options write abandoned while its acknowledgement waits for the peer still ends both
// guards, and the restart guard still raises its flags.
TEST_F(GeneralRequestsTest, OptionsWriteAbandonedWhileAcknowledgingEndsItsGuards) {
  test_support::LogCapture logs;
  // Held by pointer so that the test can destroy the context while the coroutine is still
  // suspended in it.
  auto ctx = std::make_unique<asio::io_context>();
  int fds[2];
  // Non-blocking, so that the filling loop below gets an error when the buffer is full instead of
  // waiting for good.
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0, fds), 0);
  // Keeps the far end open and never reads from it. Were it closed, the acknowledgement would fail
  // at once instead of waiting.
  test_peer::Fd peer(fds[1]);
  // A full send buffer: the acknowledgement cannot go out.
  std::string block(65536, 'x');
  while (::send(fds[0], block.data(), block.size(), MSG_NOSIGNAL) > 0) {
  }
  UnixSocket socket(*ctx);
  // From here the asio socket owns fds[0] and closes it; only the other end belongs to `peer`.
  socket.assign(asio::local::stream_protocol(), fds[0]);
  auto conn = std::make_unique<Connection>(std::move(socket));
  const Data write{data::Options{
      std::map<std::string, std::string>{{"allow-websocket", "Y"}, {"stop-service", "Y"}}}};
  asio::co_spawn(*ctx, handle(write, *conn), asio::detached);
  // Runs one handler at a time until the store is logged, with up to 1000 turns of at most 10 ms,
  // so a stuck write fails after about ten seconds.
  for (int i = 0; i < 1000 && logs.count("options stored") == 0; ++i) {
    ctx->run_one_for(std::chrono::milliseconds(10));
  }
  // Runs whatever is ready without waiting, which gives the acknowledgement its chance; that it is
  // still missing afterwards shows that the coroutine hangs in the send.
  ctx->poll();
  ASSERT_EQ(logs.count("options stored"), 1u);
  EXPECT_EQ(logs.count("options acknowledged"), 0u);
  // The flag belongs to the end of the restart guard, not to the store, so it is still down here.
  EXPECT_FALSE(SHOULD_EXIT);
  // The connection goes first because its socket is bound to the context. The cancelled send is
  // not resumed, as nothing runs the context any more.
  conn.reset();
  // Destroying the context destroys the suspended coroutine, and with it the guards among its
  // locals.
  ctx.reset();
  EXPECT_TRUE(SHOULD_EXIT);
  // Neither the switch nor the acknowledgement appears: no privacy-mode key was sent, and the
  // reply never left. The guards end in the reverse order of their making.
  EXPECT_THAT(write_steps(logs),
              ::testing::ElementsAre("restart guard made", "NAT-test guard made", "options stored",
                                     "NAT-test guard ended", "restart guard ended"));
}

}  // namespace
}  // namespace libkorvel::ipc

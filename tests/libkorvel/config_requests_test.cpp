/*
 * Drives the handler of configuration requests over a real socket pair and checks the reply, the
 * stored value and the log. A request carries a name and an optional value: without a value it
 * reads, with one it writes. Reads are answered even when there is nothing to tell, while the
 * writes tested here are silent except for the permanent password. The fixture runs a request to
 * its end, then sends a probe read to learn whether a reply came, and scans the log for registered
 * secrets when the test ends.
 */
#include "src/ipc/config_requests.h"

#include <poll.h>
#include <sys/socket.h>

#include <toml++/toml.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/network_state.h"
#include "libs/zul_common/src/config/settings.h"
#include "libs/zul_common/src/config/trusted_devices.h"
#include "libs/zul_common/src/password_security.h"
#include "src/common/common.h"
#include "src/server/audio_service/audio_service.h"
#include "src/zuls_http/sync/sync.h"
#include "tests/libkorvel/peer_process.h"
#include "tests/support/fixture.h"
#include "tests/support/held_writes.h"
#include "tests/support/log_capture.h"
#include "tests/support/own_channel.h"
#include "tests/support/run_coroutine.h"
#include "tests/support/temp_home.h"
#include "tests/support/watchdog.h"

namespace libkorvel::ipc {
namespace {

namespace asio = boost::asio;
namespace ps = zul_common::password_security;
using server::audio_service::get_voice_call_input_device;
using zul_common::config::BUILTIN_SETTINGS;
using zul_common::config::Config;
using zul_common::config::HARD_SETTINGS;
using zul_common::log::Level;
using Value = std::optional<std::string>;

// A read that no table knows, sent after each request: its answer is the next frame exactly
// when the request itself sent nothing.
constexpr std::string_view kProbe = "probe";
// An unknown name is answered with null, not with silence; the probe can mark the end of the
// replies only because of that.
constexpr std::string_view kProbeReply = R"({"t":"Config","c":["probe",null]})";

// Goes through encode_data so that values holding quotes or newlines, such as the device list, are
// escaped as in a real reply. The literals elsewhere pin down the JSON text itself.
std::string reply_json(const std::string& name, Value value) {
  return encode_data(Data{data::Config{{{name, std::move(value)}}}});
}

// The marker text lets a comparison of before and after work even when the file does not exist.
std::string file_text(const std::filesystem::path& path) {
  return test_support::read_file(path).value_or("<missing>");
}

// A server connection on one end of a socket pair, the test playing the peer on the other.
// Every case runs with every log record captured, and ends by checking that none of the
// secrets it named went into any record.
class ConfigRequestTest : public test_support::FreshProcessTest {
 protected:
  // The base class comes first, so that the values set here go into the fresh state. The fixed
  // rendezvous server gives the reads a known answer: "rs.example.net:21116" for the primary one
  // and "rs.example.net" in the list.
  void SetUp() override {
    FreshProcessTest::SetUp();
    int fds[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
    UnixSocket socket(*ctx_);
    // The socket object owns the descriptor from here on and takes it along into the connection;
    // the other end belongs to peer_. Neither may be closed by hand.
    socket.assign(asio::local::stream_protocol(), fds[0]);
    conn_ = std::make_unique<Connection>(std::move(socket));
    peer_ = test_peer::Fd(fds[1]);
    *zul_common::config::EXE_RENDEZVOUS_SERVER().write() = "rs.example.net";
    // A longer temporary password, so that finding it in a log line cannot be chance.
    Config::set_option("temporary-password-length", "10");
  }

  void TearDown() override {
    for (const auto& record : logs_.records())
      for (const std::string& secret : secrets_)
        EXPECT_THAT(record.message, ::testing::Not(::testing::HasSubstr(secret)))
            << "logged at " << record.file << ":" << record.line;
    // The connection's socket is tied to the io_context and has to go before it. Both go before
    // the base class tears down the state that they ran with.
    conn_.reset();
    ctx_.reset();
    FreshProcessTest::TearDown();
  }

  // Values no log record may contain.
  void secret(std::string value) {
    // A short text such as "Y" would turn up in harmless lines. On failure the assertion leaves
    // just this helper: the test is marked as failed but goes on without registering the value.
    ASSERT_GE(value.size(), 4u) << "too short to look for";
    secrets_.push_back(std::move(value));
  }

  // No value makes this a read and a text makes it a write, even an empty one. A reply stays in
  // the socket's buffer until next_frame() takes it, so one thread can play both sides.
  void run(std::string name, Value value) {
    test_support::run(*ctx_,
                      handle_config_request(data::Config{{{std::move(name), value}}}, *conn_));
  }

  // The reply to one request, or none; fails the test on a second reply.
  Value reply_to(std::string name, Value value) {
    // For a read of "id" the frames are the id reply and then the probe's; for a silent write the
    // probe's reply comes first and the result is empty. After a real reply the probe's frame must
    // be taken as well, or the next call would mistake it for its own answer.
    run(std::move(name), std::move(value));
    run(std::string(kProbe), std::nullopt);
    std::string first = next_frame();
    if (first == kProbeReply) return std::nullopt;
    EXPECT_EQ(next_frame(), kProbeReply) << "more than one reply";
    return first;
  }

  Value read(const std::string& name) { return reply_to(name, std::nullopt); }

  // When no frame arrives the marker text is returned, which equals no expected reply, so a
  // missing answer shows up as a failed comparison and not as silence.
  std::string next_frame() {
    return test_support::read_frame(peer_.get(), 5000).value_or("<nothing>");
  }

  // The "{} updated" lines of libkorvel::ipc.
  std::vector<std::string> updated_lines() const {
    // Selected by target and level, not by text, so an unexpected Info line from the same target
    // makes the comparisons fail too.
    std::vector<std::string> out;
    for (const auto& r : logs_.records())
      if (r.target == "libkorvel::ipc" && r.level == Level::Info) out.push_back(r.message);
    return out;
  }

  // Starts over from the files, as the next start of the process would.
  void reload() {
    // The identity is installed after the reset so that the reset cannot undo it, and before a
    // test reads the files again.
    zul_common::process_state::reset_all();
    zul_common::testing::install_machine_identity(test_support::test_machine_identity());
  }

  test_support::LogCapture logs_;
  std::vector<std::string> secrets_;
  // Held by pointer so that TearDown can end it early, and declared before conn_ so that implicit
  // destruction also removes the connection first.
  std::unique_ptr<asio::io_context> ctx_ = std::make_unique<asio::io_context>();
  std::unique_ptr<Connection> conn_;
  test_peer::Fd peer_;
};

TEST_F(ConfigRequestTest, ReadTable) {
  Config::set_id("123456789");
  Config::set_salt("read-salt-0123");
  Config::set_unlock_pin("468024");
  Config::set_trusted_devices({{{1, 2, 3}, zul_common::config::now_ms(), "555", "box", "Mac"}});
  const std::string temporary = ps::temporary_password();
  for (std::string s : {"read-salt-0123", "468024"}) secret(s);
  secret(temporary);
  // The expected text comes from Config itself, so the assertion below makes sure that it holds
  // the device and is not just an empty list.
  const std::string devices = Config::get_trusted_devices_json();
  ASSERT_THAT(devices, ::testing::HasSubstr("555"));

  struct Case {
    std::string name;
    std::string reply;
  };
  // With no permanent password stored, the storage part is empty and
  // "permanent-password-storage-and-salt" is just the newline and the salt. "rendezvous_server" is
  // the primary server with its port, a comma, then the list.
  const Case cases[] = {
      {"id", R"({"t":"Config","c":["id","123456789"]})"},
      {"salt", R"({"t":"Config","c":["salt","read-salt-0123"]})"},
      {"hide_cm", R"({"t":"Config","c":["hide_cm","false"]})"},
      {"unlock-pin", R"({"t":"Config","c":["unlock-pin","468024"]})"},
      {"fingerprint", R"({"t":"Config","c":["fingerprint",null]})"},
      {"trusted-devices", reply_json("trusted-devices", devices)},
      {"voice-call-input", R"({"t":"Config","c":["voice-call-input",null]})"},
      {"rendezvous_server",
       R"({"t":"Config","c":["rendezvous_server","rs.example.net:21116,rs.example.net"]})"},
      {"rendezvous_servers", R"({"t":"Config","c":["rendezvous_servers","rs.example.net"]})"},
      {"temporary-password", reply_json("temporary-password", temporary)},
      {"permanent-password-set", R"({"t":"Config","c":["permanent-password-set","N"]})"},
      {"permanent-password-is-preset",
       R"({"t":"Config","c":["permanent-password-is-preset","N"]})"},
      {"permanent-password-storage-and-salt",
       R"({"t":"Config","c":["permanent-password-storage-and-salt","\nread-salt-0123"]})"},
      // Names are compared exactly; write-only and unknown names read as nothing.
      {"ID", R"({"t":"Config","c":["ID",null]})"},
      {"Salt", R"({"t":"Config","c":["Salt",null]})"},
      {"id ", R"({"t":"Config","c":["id ",null]})"},
      {"", R"({"t":"Config","c":["",null]})"},
      {"permanent-password", R"({"t":"Config","c":["permanent-password",null]})"},
      {"unknown-name", R"({"t":"Config","c":["unknown-name",null]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(read(c.name), c.reply);
  }
  // Reading must not be logged as an update.
  EXPECT_TRUE(updated_lines().empty());
}

TEST_F(ConfigRequestTest, ReadsMakeAMissingIdAndSaltAndStoreThem) {
  // Nothing was set beforehand, so these reads have to make the values. Config is asked only
  // afterwards, which shows that the reply carried the value it kept and not a passing one.
  const Value id = read("id");
  const Value salt = read("salt");
  ASSERT_TRUE(id && salt);
  EXPECT_EQ(*id, reply_json("id", Config::get_id()));
  EXPECT_EQ(*salt, reply_json("salt", Config::get_salt()));
  EXPECT_EQ(Config::get_salt().size(), 32u);
  secret(Config::get_salt());
  // Copied before the reload, since afterwards Config can answer only from what the files hold.
  const std::string id_text = Config::get_id();
  const std::string salt_text = Config::get_salt();
  reload();
  EXPECT_EQ(Config::get_id(), id_text);
  EXPECT_EQ(Config::get_salt(), salt_text);
}

TEST_F(ConfigRequestTest, FingerprintOnlyOnceTheKeyIsConfirmed) {
  EXPECT_EQ(read("fingerprint"), R"({"t":"Config","c":["fingerprint",null]})");
  Config::set_key_confirmed(true);
  const std::string fingerprint = common::pk_to_fingerprint(Config::get_key_pair().second);
  // The same 79 characters as for any 32-byte key: 16 groups of four digits and 15 spaces.
  ASSERT_EQ(fingerprint.size(), 79u);
  EXPECT_THAT(fingerprint, ::testing::MatchesRegex("([0-9a-f]{4} ){15}[0-9a-f]{4}"));
  EXPECT_EQ(read("fingerprint"), reply_json("fingerprint", fingerprint));
}

TEST_F(ConfigRequestTest, HideCmIsAnsweredOnlyForAProOrCustomClient) {
  struct Case {
    const char* app_name;
    bool pro;
    bool hidden;
    const char* reply;
  };
  // Either a pro account or a name other than "Korvel" is enough to get an answer. Plain "Korvel"
  // without pro gets null even though the window is hidden, so the reply does not give the state
  // away.
  const Case cases[] = {
      {"Korvel", false, true, R"({"t":"Config","c":["hide_cm",null]})"},
      {"Korvel", true, false, R"({"t":"Config","c":["hide_cm","false"]})"},
      {"Korvel", true, true, R"({"t":"Config","c":["hide_cm","true"]})"},
      {"Tavrin", false, false, R"({"t":"Config","c":["hide_cm","false"]})"},
      {"Tavrin", false, true, R"({"t":"Config","c":["hide_cm","true"]})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.app_name << " pro " << c.pro << " hidden " << c.hidden);
    *zul_common::config::APP_NAME().write() = c.app_name;
    zuls_http::sync::set_pro(c.pro);
    // The first two options stay fixed, so "allow-hide-cm" alone switches the result. The
    // assertion below confirms this before the reply is judged.
    Config::set_option("approve-mode", "password");
    Config::set_option("verification-method", "use-permanent-password");
    Config::set_option("allow-hide-cm", c.hidden ? "Y" : "N");
    ASSERT_EQ(ps::hide_cm(), c.hidden);
    EXPECT_EQ(read("hide_cm"), c.reply);
  }
}

TEST_F(ConfigRequestTest, PasswordStateReads) {
  // A password from the hard settings counts as set although none is stored locally, so both reads
  // say "Y".
  HARD_SETTINGS().write()->insert_or_assign("password", "preset-pass-1");
  EXPECT_EQ(read("permanent-password-set"), R"({"t":"Config","c":["permanent-password-set","Y"]})");
  EXPECT_EQ(read("permanent-password-is-preset"),
            R"({"t":"Config","c":["permanent-password-is-preset","Y"]})");

  // The preset stays in the hard settings, so the "N" that follows shows that a local password
  // takes precedence over it.
  ASSERT_TRUE(Config::set_permanent_password("local-pass-1"));
  secret("local-pass-1");
  const auto [storage, salt] = Config::get_local_permanent_password_storage_and_salt();
  ASSERT_THAT(storage, ::testing::StartsWith("01"));
  secret(storage);
  secret(salt);
  EXPECT_EQ(read("permanent-password-is-preset"),
            R"({"t":"Config","c":["permanent-password-is-preset","N"]})");
  EXPECT_EQ(read("permanent-password-storage-and-salt"),
            reply_json("permanent-password-storage-and-salt", storage + "\n" + salt));
}

TEST_F(ConfigRequestTest, VoiceCallInputReadsTheRecordedDevice) {
  server::audio_service::set_voice_call_input_device("Built-in Microphone", true);
  EXPECT_EQ(read("voice-call-input"),
            R"({"t":"Config","c":["voice-call-input","Built-in Microphone"]})");
  // The empty name is a device of its own, not none.
  server::audio_service::set_voice_call_input_device("", true);
  EXPECT_EQ(read("voice-call-input"), R"({"t":"Config","c":["voice-call-input",""]})");
}

TEST_F(ConfigRequestTest, RendezvousServerValueJoinsPrimaryAndList) {
  // The comma is there even when the list is empty, so the text before the first comma is the
  // primary server in each of these cases.
  EXPECT_EQ(rendezvous_server_value("a:21116", {}), "a:21116,");
  EXPECT_EQ(rendezvous_server_value("a:21116", {"a"}), "a:21116,a");
  // The primary server is not removed from the list: "b:1" appears in front and again in its
  // place.
  EXPECT_EQ(rendezvous_server_value("b:1", {"a", "b:1", "c"}), "b:1,a,b:1,c");
}

TEST_F(ConfigRequestTest, WriteTable) {
  struct Case {
    std::string name;
    std::string value;
    // No value stands for silence, which is different from a reply holding null.
    Value reply;
    bool updated;
    // Runs after the request, against the state that the loop below set up, so a check of an
    // ignored write compares with those starting values.
    std::function<void()> check;
  };
  Config::set_id("111111111");
  const std::string temporary = ps::temporary_password();
  const Case cases[] = {
      {"id", "222222222", std::nullopt, true,
       [] {
         EXPECT_EQ(Config::get_id(), "222222222");
         // The loop confirms the key before the request, so this shows that a new id withdraws the
         // confirmation.
         EXPECT_FALSE(Config::get_key_confirmed());
       }},
      {"salt", "write-salt-9876", std::nullopt, true,
       [] { EXPECT_EQ(Config::get_salt(), "write-salt-9876"); }},
      {"unlock-pin", "97531", std::nullopt, true,
       [] { EXPECT_EQ(Config::get_unlock_pin(), "97531"); }},
      // A device already recorded is replaced.
      {"voice-call-input", "USB Headset", std::nullopt, true,
       [] { EXPECT_EQ(get_voice_call_input_device(), "USB Headset"); }},
      {"temporary-password", "sent-temporary-1", std::nullopt, true,
       [temporary] {
         // The sent text is only a trigger: the password must differ both from the old one and
         // from what the peer sent.
         EXPECT_NE(ps::temporary_password(), temporary);
         EXPECT_NE(ps::temporary_password(), "sent-temporary-1");
       }},
      {"permanent-password", "write-pass-1", R"({"t":"Config","c":["permanent-password","Y"]})",
       true,
       [] {
         EXPECT_TRUE(Config::has_permanent_password());
         EXPECT_THAT(Config::get_local_permanent_password_storage_and_salt().first,
                     ::testing::StartsWith("01"));
       }},
      // Names that are only read, and unknown ones, change nothing and answer nothing.
      {"fingerprint", "0000 1111", std::nullopt, false,
       [] { EXPECT_TRUE(Config::get_key_confirmed()); }},
      {"ID", "333333333", std::nullopt, false, [] { EXPECT_EQ(Config::get_id(), "111111111"); }},
      {"Unlock-pin", "86420", std::nullopt, false,
       [] { EXPECT_EQ(Config::get_unlock_pin(), "13579"); }},
      {"permanent-password-set", "Y", std::nullopt, false,
       [] { EXPECT_FALSE(Config::has_permanent_password()); }},
      {"hide_cm", "true", std::nullopt, false, [] {}},
      {"trusted-devices", "[]", std::nullopt, false, [] {}},
      {"rendezvous_server", "evil.example:21116", std::nullopt, false,
       [] { EXPECT_EQ(Config::get_rendezvous_server(), "rs.example.net:21116"); }},
      {"unknown-name", "v", std::nullopt, false, [] {}},
  };
  secret(temporary);
  for (std::string s : {"write-salt-9876", "97531", "sent-temporary-1", "write-pass-1", "86420",
                        "13579", "start-salt-42"})
    secret(s);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Config::set_id("111111111");
    // Comes after the id, because going back from "222222222" to "111111111" is a change of id as
    // well, and such a change can withdraw the confirmation.
    Config::set_key_confirmed(true);
    Config::set_salt("start-salt-42");
    Config::set_unlock_pin("13579");
    // An empty text removes the password, so the row for "permanent-password-set" does not find
    // the one stored by an earlier row.
    Config::set_permanent_password("");
    server::audio_service::set_voice_call_input_device("Built-in Microphone", true);
    // The preparation can log too, for instance a restart line when the device goes back from "USB
    // Headset", so the log is emptied right before the request.
    logs_.clear();

    EXPECT_EQ(reply_to(c.name, c.value), c.reply);
    c.check();
    if (c.updated) {
      // Limited to the lines of the ipc target, since a new voice call device also logs a restart
      // line under the audio service's target.
      EXPECT_THAT(updated_lines(), ::testing::ElementsAre(c.name + " updated"));
    } else {
      // An ignored write must leave no record at any level. The message is built only on failure,
      // when there is at least one record to index.
      EXPECT_TRUE(logs_.records().empty()) << logs_.messages()[0];
    }
  }
  // The loop replaced the temporary password, so the current one is registered too before TearDown
  // scans the log.
  secret(ps::temporary_password());
}

TEST_F(ConfigRequestTest, TemporaryPasswordWriteMakesANewOneThatReadsBack) {
  const std::string before = ps::temporary_password();
  secret(before);
  // Even the current password sent back yields a new one. The write is not answered, so a peer has
  // to read the name again to learn it.
  EXPECT_EQ(reply_to("temporary-password", before), std::nullopt);
  const std::string after = ps::temporary_password();
  secret(after);
  EXPECT_NE(after, before);
  // The length comes from the "temporary-password-length" option set in SetUp.
  EXPECT_EQ(after.size(), 10u);
  EXPECT_EQ(read("temporary-password"), reply_json("temporary-password", after));
}

TEST_F(ConfigRequestTest, PermanentPasswordWhileChangingIsDisabled) {
  BUILTIN_SETTINGS().write()->insert_or_assign("disable-change-permanent-password", "Y");
  Config::set_salt("fixed-salt-77");
  // Taken after the salt is set, so that the comparison at the end sees only what the request did
  // to the file.
  const std::string file_before = file_text(Config::file_(""));
  secret("disabled-pass-1");
  secret("fixed-salt-77");

  EXPECT_EQ(reply_to("permanent-password", "disabled-pass-1"),
            R"({"t":"Config","c":["permanent-password","N"]})");
  std::vector<std::string> warnings;
  for (const auto& r : logs_.records())
    if (r.level == Level::Warn && r.target == "libkorvel::ipc") warnings.push_back(r.message);
  EXPECT_THAT(warnings, ::testing::ElementsAre("Changing permanent password is disabled"));
  EXPECT_TRUE(updated_lines().empty());
  EXPECT_FALSE(Config::has_permanent_password());
  EXPECT_EQ(file_text(Config::file_("")), file_before);
}

// The reply to a password write comes only once its file is written: the peer that reads
// "Y" and then restarts the service finds the password there.
TEST_F(ConfigRequestTest, PermanentPasswordIsAnsweredOnlyOnceStored) {
  // Asking for the key pair starts a store on a thread of its own. It has to finish before writes
  // are held, or the hold could catch that write instead of the password's.
  Config::get_key_pair();
  test_support::finish_detached_work("the key pair's store thread");
  secret("durable-pass-1");
  test_support::HeldWrites held;
  bool done = false;
  // Spawned by hand because run() returns only once the handler is done, which cannot happen while
  // its write is held.
  asio::co_spawn(
      *ctx_,
      handle_config_request(data::Config{{{"permanent-password", "durable-pass-1"}}}, *conn_),
      [&](std::exception_ptr e) {
        // Without the rethrow an exception from the handler would be lost and show up only as a
        // missing reply.
        if (e) std::rethrow_exception(e);
        done = true;
      });
  // The context runs on a second thread, as this one has to look at the socket while the write is
  // held.
  std::thread runtime([this] { ctx_->run(); });
  // The results are kept and asserted only after the join: an assertion that returned early would
  // destroy a running std::thread, which ends the whole process.
  const bool write_held = held.wait_held();
  pollfd reply_poll{peer_.get(), POLLIN, 0};
  // Waits up to 100 ms; a result of 1 means that the reply was readable before the file was
  // written.
  const bool reply_while_held = ::poll(&reply_poll, 1, 100) == 1;
  // Must come before the join, which would otherwise wait forever for the held write.
  held.release();
  runtime.join();

  // If no write was held, the missing reply would prove nothing, so this is asserted first.
  ASSERT_TRUE(write_held);
  EXPECT_FALSE(reply_while_held);
  EXPECT_TRUE(done);
  EXPECT_EQ(next_frame(), R"({"t":"Config","c":["permanent-password","Y"]})");
  // Parsed straight from the file, so a password that exists only in memory does not pass.
  toml::table on_disk = toml::parse_file(Config::file_("").string());
  EXPECT_THAT(on_disk["password"].value_or(std::string()), ::testing::StartsWith("01"));
}

TEST_F(ConfigRequestTest, WrittenValuesSurviveAReloadFromTheFiles) {
  // The device and the confirmation are set up front so that their loss can be seen after the
  // reload: the new password clears the one, the new id the other.
  Config::set_trusted_devices({{{9}, zul_common::config::now_ms(), "777", "pc", "Linux"}});
  Config::set_key_confirmed(true);
  for (std::string s : {"reload-salt-55", "864200", "reload-pass-1"}) secret(s);
  EXPECT_EQ(reply_to("id", "444444444"), std::nullopt);
  // Sent before the password, so that the password is stored together with this salt, as the check
  // on the pair below shows.
  EXPECT_EQ(reply_to("salt", "reload-salt-55"), std::nullopt);
  EXPECT_EQ(reply_to("unlock-pin", "864200"), std::nullopt);
  EXPECT_EQ(reply_to("permanent-password", "reload-pass-1"),
            R"({"t":"Config","c":["permanent-password","Y"]})");
  const auto [storage, salt] = Config::get_local_permanent_password_storage_and_salt();
  secret(storage);
  EXPECT_EQ(salt, "reload-salt-55");

  // Nothing that the peer sent lies in the files in clear, bar the salt, which is kept plain.
  for (std::string_view suffix : {"", "2"}) {
    const std::string text = file_text(Config::file_(suffix));
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("864200"))) << suffix;
    EXPECT_THAT(text, ::testing::Not(::testing::HasSubstr("reload-pass-1"))) << suffix;
  }

  // From here on the getters can only return what reached the files.
  reload();
  EXPECT_EQ(Config::get_id(), "444444444");
  EXPECT_FALSE(Config::get_key_confirmed());
  EXPECT_EQ(Config::get_salt(), "reload-salt-55");
  EXPECT_EQ(Config::get_unlock_pin(), "864200");
  EXPECT_EQ(Config::get_local_permanent_password_storage_and_salt().first, storage);
  // A new password revokes the devices trusted under the old one.
  EXPECT_EQ(Config::get_trusted_devices_json(), "[]");
  EXPECT_EQ(read("permanent-password-set"), R"({"t":"Config","c":["permanent-password-set","Y"]})");
}

TEST_F(ConfigRequestTest, ReplyToAPeerThatLeftIsTolerated) {
  secret("gone-pass-1");
  // Closing the peer's end first makes the replies fail. run() is used in place of reply_to(), as
  // no one is left to read a frame.
  peer_.reset();
  run("permanent-password", "gone-pass-1");
  run("id", std::nullopt);
  // The password is stored before the reply is tried, so a failed send does not undo it, and the
  // update is logged all the same.
  EXPECT_TRUE(Config::has_permanent_password());
  EXPECT_THAT(updated_lines(), ::testing::ElementsAre("permanent-password updated"));
  std::vector<std::string> debug;
  for (const auto& r : logs_.records())
    if (r.level == Level::Debug && r.target == "libkorvel::ipc") debug.push_back(r.message);
  // One record for each of the two failed sends; asserted because both are indexed below. The
  // patterns leave the line and column open, so moving code in the handler does not break them.
  ASSERT_EQ(debug.size(), 2u);
  // The first send meets the closed socket; the connection then counts as reset.
  EXPECT_THAT(debug[0], ::testing::MatchesRegex(R"(Os \{ code: 32, kind: BrokenPipe, .*\}, )"
                                                R"(libkorvel::ipc:src/ipc/config_requests\.cpp:)"
                                                R"([0-9]+:[0-9]+)"));
  EXPECT_THAT(debug[1],
              ::testing::MatchesRegex(R"(.*, libkorvel::ipc:src/ipc/config_requests\.cpp:)"
                                      R"([0-9]+:[0-9]+)"));
}

}  // namespace
}  // namespace libkorvel::ipc

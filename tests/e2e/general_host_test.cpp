// The general request set through a host process of the server (helpers/general_host.cpp):
// what only a process of its own can show, because the request ends the process or starts a
// child of it.
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/ferrow/src/common/hwcodec.h"
#include "libs/zul_common/src/config/config.h"
#include "src/ipc/data.h"
#include "src/ipc/fs/ipc_fs.h"
#include "tests/e2e/sandbox.h"
#include "tests/support/own_channel.h"
#include "tests/support/uuid_form.h"

namespace e2e {
namespace {

namespace data = libkorvel::ipc::data;
using libkorvel::ipc::Data;
using libkorvel::ipc::decode_data;
using libkorvel::ipc::encode_data;
using test_support::connect_unix;
using test_support::read_frame;
using test_support::write_frame;

const fs::path kHostExe = GENERAL_HOST;
constexpr std::string_view kFetch = R"({"t":"SyncConfig","c":null})";

// A descriptor closed when it goes.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&&) = delete;
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Waits (at most 10 s) until `done` holds.
template <class F>
bool eventually(F done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return done();
}

class HostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app_ = fmt::format("TavrinHost{}", ::getpid());
    // The paths of the host's channels are computed here under the host's name.
    saved_app_ = zul_common::config::app_name();
    *zul_common::config::APP_NAME().write() = app_;
    clear_dirs();
    home_ = dir_.path() / "home";
    fs::create_directories(home_);
    relaunch_log_ = dir_.path() / "relaunch.log";
    check_log_ = dir_.path() / "check.log";
  }

  void TearDown() override {
    hosts_.clear();
    clear_dirs();
    *zul_common::config::APP_NAME().write() = saved_app_;
  }

  void clear_dirs() const {
    std::error_code ec;
    fs::remove_all(fmt::format("/tmp/{}-{}", app_, ::geteuid()), ec);
  }

  static libkorvel::ipc::ipc_fs::IpcPaths paths_of(std::string_view postfix) {
    return *libkorvel::ipc::ipc_fs::ipc_paths(postfix);
  }

  // Starts a host serving `postfix` in `role` ("" for the main process) and waits (at most
  // 10 s) until its pid file names it.
  Process& start_host(const std::string& role, const std::string& postfix) {
    std::vector<std::string> argv = {kHostExe.string()};
    if (!role.empty()) argv.push_back(role);
    argv.push_back("postfix=" + postfix);
    argv.push_back("app=" + app_);
    argv.push_back("relaunch_log=" + relaunch_log_.string());
    hosts_.push_back(std::make_unique<Process>(
        Process::spawn(argv, {"HOME=" + home_.string(), "PATH=/usr/bin:/bin",
                              "GENERAL_HOST_CHECK_LOG=" + check_log_.string()})));
    Process& host = *hosts_.back();
    const std::string pid = std::to_string(host.pid());
    const std::string pid_file = paths_of(postfix).pid_file;
    for (int i = 0; i < 1000 && test_support::read_file(pid_file) != pid; ++i) {
      if (!host.running()) break;
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(test_support::read_file(pid_file), pid) << "host of '" << postfix << "' not ready";
    return host;
  }

  // A connection to the channel `postfix`.
  static Fd connect(std::string_view postfix) { return Fd(connect_unix(paths_of(postfix).socket)); }

  // The lines of a file written by the host, without their line feeds.
  static std::vector<std::string> lines_of(const fs::path& file) {
    return lines_of_text(test_support::read_file(file).value_or(""));
  }

  // Everything the hosts logged (their log files under HOME).
  std::string host_log() const {
    std::string text;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(home_, ec); it != fs::end(it);
         it.increment(ec)) {
      if (it->path().extension() == ".log")
        text += test_support::read_file(it->path()).value_or("");
    }
    return text;
  }

  std::string bundle() const { return fmt::format("relaunch /Applications/{}.app", app_); }

  std::string app_, saved_app_;
  test_support::TempDir dir_;
  fs::path home_, relaunch_log_, check_log_;
  std::vector<std::unique_ptr<Process>> hosts_;
};

TEST_F(HostTest, CloseInTheMainProcessRemovesItsSocketRelaunchesAndExitsAfterThePauses) {
  Process& host = start_host("", "");
  const std::string socket = paths_of("").socket;
  Fd closer = connect("");
  Fd other = connect("");
  ASSERT_GE(closer.get(), 0);
  ASSERT_GE(other.get(), 0);
  const auto sent = std::chrono::steady_clock::now();
  ASSERT_TRUE(write_frame(closer.get(), encode_data(Data{data::Close{}})));
  // The socket goes before the first pause; during the pauses the other connection is still
  // served.
  EXPECT_TRUE(eventually([&] { return !fs::exists(socket); }));
  ASSERT_TRUE(write_frame(other.get(), kFetch));
  const std::optional<std::string> fetched = read_frame(other.get(), 10'000);
  ASSERT_TRUE(fetched);
  EXPECT_TRUE(fetched->starts_with(R"({"t":"SyncConfig","c":[)")) << *fetched;
  EXPECT_TRUE(lines_of(relaunch_log_).empty()) << "relaunched before the first pause ended";

  EXPECT_EQ(host.wait_exit(20s), 255);
  EXPECT_GE(std::chrono::steady_clock::now() - sent, 1800ms);
  EXPECT_THAT(lines_of(relaunch_log_), ::testing::ElementsAre(bundle(), "quit_gui"));
  EXPECT_FALSE(fs::exists(socket));
  EXPECT_THAT(host_log(), ::testing::HasSubstr("Receive close message"));
  EXPECT_TRUE(test_support::closed_by_peer(closer.get()));
}

TEST_F(HostTest, SecondCloseDuringThePausesRelaunchesNothingMore) {
  Process& host = start_host("", "");
  Fd first = connect("");
  Fd second = connect("");
  ASSERT_TRUE(write_frame(first.get(), encode_data(Data{data::Close{}})));
  // The socket goes just before the first pause begins.
  ASSERT_TRUE(eventually([&] { return !fs::exists(paths_of("").socket); }));
  ASSERT_TRUE(write_frame(second.get(), encode_data(Data{data::Close{}})));
  ASSERT_TRUE(write_frame(second.get(), kFetch));
  EXPECT_TRUE(read_frame(second.get(), 10'000)) << "the second Close held its connection";
  EXPECT_EQ(host.wait_exit(20s), 255);
  EXPECT_THAT(lines_of(relaunch_log_), ::testing::ElementsAre(bundle(), "quit_gui"));
}

TEST_F(HostTest, CloseLeavesTheMainSocketOfAnotherListenerInPlace) {
  // The main channel belongs to a host that is neither main nor server; the main process that
  // is closed serves a channel of its own.
  Process& owner = start_host("--other", "");
  Process& host = start_host("", "_closing");
  const libkorvel::ipc::ipc_fs::IpcPaths main = paths_of("");
  Fd closer = connect("_closing");
  ASSERT_TRUE(write_frame(closer.get(), encode_data(Data{data::Close{}})));
  EXPECT_EQ(host.wait_exit(20s), 255);
  EXPECT_THAT(lines_of(relaunch_log_), ::testing::ElementsAre(bundle(), "quit_gui"));
  EXPECT_TRUE(fs::exists(main.socket));
  EXPECT_EQ(test_support::read_file(main.pid_file), std::to_string(owner.pid()));
  Fd client = connect("");
  ASSERT_GE(client.get(), 0);
  ASSERT_TRUE(write_frame(client.get(), kFetch));
  EXPECT_TRUE(read_frame(client.get(), 10'000));
  EXPECT_TRUE(owner.running());
}

TEST_F(HostTest, CloseInAServerProcessExitsAtOnceWithoutRelaunching) {
  Process& host = start_host("--server", "_server");
  Fd closer = connect("_server");
  ASSERT_TRUE(write_frame(closer.get(), encode_data(Data{data::Close{}})));
  EXPECT_EQ(host.wait_exit(20s), 255);
  EXPECT_FALSE(fs::exists(relaunch_log_));
  // Written out before the end.
  EXPECT_THAT(host_log(), ::testing::HasSubstr("Receive close message"));
  EXPECT_THAT(host_log(), ::testing::HasSubstr("fix_key_down_timeout_at_exit"));
  // Not the main process: it takes no socket away.
  EXPECT_TRUE(fs::exists(paths_of("_server").socket));
}

TEST_F(HostTest, CheckHwcodecStartsTheHostsCheckProcessOnce) {
  start_host("", "_hw");
  Fd client = connect("_hw");
  ASSERT_TRUE(write_frame(client.get(), encode_data(Data{data::CheckHwcodec{}})));
  ASSERT_TRUE(write_frame(client.get(), encode_data(Data{data::CheckHwcodec{}})));
  EXPECT_TRUE(eventually([&] { return !lines_of(check_log_).empty(); }));
  // Started from the executable's own path, so the system shows its real name.
  EXPECT_THAT(lines_of(check_log_),
              ::testing::ElementsAre("check --check-hwcodec-config as general_host"));
  // The connection goes on after requests without reply.
  ASSERT_TRUE(write_frame(client.get(), kFetch));
  EXPECT_TRUE(read_frame(client.get(), 10'000));
  EXPECT_THAT(lines_of(check_log_), ::testing::SizeIs(1));
}

TEST_F(HostTest, HwCodecConfigSetOnOneConnectionIsReadOnAnother) {
  start_host("", "_hw");
  Fd setter = connect("_hw");
  Fd reader = connect("_hw");
  const std::string record =
      R"({"signature":7,"ram_encode":[{"name":"h264_vaapi","format":"H264","priority":0,)"
      R"("hwdevice":"AV_HWDEVICE_TYPE_VAAPI"}],"ram_decode":[]})";
  ASSERT_TRUE(write_frame(reader.get(), encode_data(Data{data::HwCodecConfig{}})));
  EXPECT_EQ(read_frame(reader.get()), R"({"t":"HwCodecConfig","c":null})");
  ASSERT_TRUE(write_frame(setter.get(), encode_data(Data{data::HwCodecConfig{record}})));
  // A fetch behind the set on the same connection is answered once the set is done.
  ASSERT_TRUE(write_frame(setter.get(), kFetch));
  ASSERT_TRUE(read_frame(setter.get(), 10'000));
  ASSERT_TRUE(write_frame(reader.get(), encode_data(Data{data::HwCodecConfig{}})));
  EXPECT_EQ(read_frame(reader.get()), encode_data(Data{data::HwCodecConfig{record}}));
  // Stored in the host's "_hwcodec" file.
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(home_)) {
    if (entry.path().filename() == app_ + "_hwcodec.toml") files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_THAT(test_support::read_file(files[0]).value_or(""), ::testing::HasSubstr("h264_vaapi"));
}

TEST_F(HostTest, HwCodecConfigThatIsNoRecordSetsTheDefaultAndPreventsTheCheck) {
  start_host("", "_hw");
  Fd client = connect("_hw");
  ASSERT_TRUE(write_frame(client.get(), encode_data(Data{data::HwCodecConfig{"not json"}})));
  ASSERT_TRUE(write_frame(client.get(), encode_data(Data{data::HwCodecConfig{}})));
  EXPECT_EQ(read_frame(client.get(), 10'000),
            encode_data(Data{data::HwCodecConfig{
                std::string(R"({"signature":0,"ram_encode":[],"ram_decode":[]})")}}));
  std::vector<fs::path> files;
  for (const auto& entry : fs::recursive_directory_iterator(home_)) {
    if (entry.path().filename() == app_ + "_hwcodec.toml") files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(
      test_support::read_file(files[0]),
      "config = '''\n{\n  \"signature\": 0,\n  \"ram_encode\": [],\n  \"ram_decode\": []\n}'''\n");

  ASSERT_TRUE(write_frame(client.get(), encode_data(Data{data::CheckHwcodec{}})));
  ASSERT_TRUE(write_frame(client.get(), kFetch));
  ASSERT_TRUE(read_frame(client.get(), 10'000));
  // A child, had one been started, records itself well within this pause.
  std::this_thread::sleep_for(1s);
  EXPECT_FALSE(fs::exists(check_log_)) << "no check child was started";
  EXPECT_THAT(host_log(), ::testing::Not(::testing::HasSubstr("Check hwcodec config")));
}

TEST_F(HostTest, SwitchSidesRequestRepliesAFreshVersionFourUuid) {
  start_host("", "_sides");
  Fd client = connect("_sides");
  std::set<std::string> tokens;
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(write_frame(client.get(), encode_data(Data{data::SwitchSidesRequest{"peer-1"}})));
    const std::optional<std::string> frame = read_frame(client.get());
    ASSERT_TRUE(frame);
    auto reply = decode_data(*frame);
    ASSERT_TRUE(reply);
    auto* token = std::get_if<data::SwitchSidesRequest>(&*reply);
    ASSERT_NE(token, nullptr) << *frame;
    EXPECT_TRUE(test_support::is_lower_case_v4_uuid(token->value)) << token->value;
    tokens.insert(token->value);
  }
  EXPECT_EQ(tokens.size(), 3u);
}

}  // namespace
}  // namespace e2e

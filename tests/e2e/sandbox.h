// The set-up of the end-to-end tests: the real service and our peer program side by side in
// one temporary directory (the service as "service", the peer as "Tavrin", so the peer is an
// accepted sibling on "_service"), a temporary HOME for the service, and child processes that
// are killed and reaped in every path out of a test.
//
// The service's socket directory is the fixed /tmp/Tavrin-service: it is cleared before and
// after every case, and the cases run one at a time (RESOURCE_LOCK in CMake).
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "src/ipc/data.h"
#include "tests/support/temp_home.h"

namespace e2e {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Figures of resident memory describe the system allocator. AddressSanitizer and
// ThreadSanitizer replace it (they keep freed blocks back, add shadow memory of their own and
// end the process when an allocation fails), so tests of those figures only apply to the plain
// build.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
inline constexpr bool kSystemAllocator = false;
#else
inline constexpr bool kSystemAllocator = true;
#endif

inline const fs::path kServiceExe = SERVICE_EXE;
inline const fs::path kPeerExe = E2E_PEER;
inline const fs::path kSocketDir = "/tmp/Tavrin-service";
inline const fs::path kSocket = kSocketDir / "ipc_service";
inline const fs::path kPidFile = kSocketDir / "ipc_service.pid";

inline void clear_socket_dir() {
  std::error_code ec;
  fs::remove_all(kSocketDir, ec);  // a link in its place goes, not its target
}

// A child process, killed and reaped when the object ends unless it was reaped before.
class Process {
 public:
  Process() = default;
  Process(Process&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)),
        in_(std::exchange(other.in_, -1)),
        out_(std::exchange(other.out_, -1)) {}
  Process& operator=(Process&& other) noexcept {
    if (this != &other) {
      stop();
      pid_ = std::exchange(other.pid_, -1);
      in_ = std::exchange(other.in_, -1);
      out_ = std::exchange(other.out_, -1);
    }
    return *this;
  }
  ~Process() { stop(); }

  // Runs argv[0] with `env` as its whole environment, its standard input and output on
  // pipes held here.
  static Process spawn(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return Process();
    std::vector<char*> args, vars;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    for (const auto& v : env) vars.push_back(const_cast<char*>(v.c_str()));
    args.push_back(nullptr);
    vars.push_back(nullptr);
    pid_t pid = ::fork();
    if (pid == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      ::execve(args[0], args.data(), vars.data());
      ::_exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    Process p;
    p.pid_ = pid;
    p.in_ = in[1];
    p.out_ = out[0];
    return p;
  }

  pid_t pid() const { return pid_; }

  // Ends the child's standard input.
  void close_stdin() {
    if (in_ >= 0) ::close(std::exchange(in_, -1));
  }

  // The exit status once the child has exited, waiting at most `limit`; nullopt when it is
  // still running (or ended by a signal).
  std::optional<int> wait_exit(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (pid_ > 0) {
      int status = 0;
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        pid_ = -1;
        if (WIFEXITED(status)) return WEXITSTATUS(status);
        return std::nullopt;
      }
      if (r < 0 || std::chrono::steady_clock::now() >= until) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    return std::nullopt;
  }

  // Everything the child writes to its standard output until it closes it, waiting at most
  // `limit` in all.
  std::string read_output(std::chrono::milliseconds limit) {
    std::string text;
    const auto until = std::chrono::steady_clock::now() + limit;
    while (out_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::read(out_, buf, sizeof buf);
      if (n <= 0) {
        ::close(std::exchange(out_, -1));
        break;
      }
      text.append(buf, static_cast<size_t>(n));
    }
    return text;
  }

  // True while the child has not ended (it is not reaped here otherwise).
  bool running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return true;
    pid_ = -1;
    return false;
  }

  // The next line the child writes to its standard output, without its line feed, waiting
  // at most `limit`; what arrived so far when the limit passes or the output ends.
  std::string read_line(std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string line;
    while (out_ >= 0) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      if (left <= 0ms) break;
      pollfd p{out_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char c;
      if (::read(out_, &c, 1) != 1) break;
      if (c == '\n') break;
      line.push_back(c);
    }
    return line;
  }

  void kill(int sig = SIGKILL) {
    if (pid_ > 0) ::kill(pid_, sig);
  }

 private:
  void stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
    if (in_ >= 0) ::close(std::exchange(in_, -1));
    if (out_ >= 0) ::close(std::exchange(out_, -1));
  }

  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

// The lines of a text, without their line feeds; a last line without one counts too.
inline std::vector<std::string> lines_of_text(const std::string& text) {
  std::vector<std::string> lines;
  for (size_t start = 0; start < text.size();) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

// What a peer run printed, one entry a line, and how it ended.
struct PeerRun {
  pid_t pid = -1;
  std::vector<std::string> lines;
  std::optional<int> status;
};

// The message of a "msg <JSON>" line.
inline std::optional<libkorvel::ipc::Data> message_of(const std::string& line) {
  if (!line.starts_with("msg ")) return std::nullopt;
  auto decoded = libkorvel::ipc::decode_data(std::string_view(line).substr(4));
  if (!decoded) return std::nullopt;
  return std::move(*decoded);
}

class ServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "the service channel admits only the superuser here";
    clear_socket_dir();
    fs::permissions(dir_.path(), fs::perms(0755));
    service_exe_ = dir_.path() / "service";
    peer_exe_ = dir_.path() / "Tavrin";
    install(kServiceExe, service_exe_);
    install(kPeerExe, peer_exe_);
    home_ = dir_.path() / "home";
    fs::create_directories(home_);
  }

  void TearDown() override {
    service_ = Process();
    if (::geteuid() == 0) clear_socket_dir();
  }

  static void install(const fs::path& from, const fs::path& to) {
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    fs::permissions(to, fs::perms(0755));
  }

  std::vector<std::string> service_env(const std::vector<std::string>& extra = {}) const {
    std::vector<std::string> env = {"HOME=" + home_.string(), "PATH=/usr/bin:/bin"};
    env.insert(env.end(), extra.begin(), extra.end());
    return env;
  }

  // Starts the service and waits (at most 10 s) until its pid file names it.
  ::testing::AssertionResult start_service(const std::vector<std::string>& extra_env = {}) {
    service_ = Process::spawn({service_exe_.string()}, service_env(extra_env));
    return wait_serving(service_);
  }

  static ::testing::AssertionResult wait_serving(Process& p) {
    const std::string pid = std::to_string(p.pid());
    for (int i = 0; i < 1000; ++i) {
      if (test_support::read_file(kPidFile) == pid) return ::testing::AssertionSuccess();
      if (auto status = p.wait_exit(0ms)) {
        return ::testing::AssertionFailure() << "service exited with " << *status;
      }
      std::this_thread::sleep_for(10ms);
    }
    return ::testing::AssertionFailure() << "service did not start";
  }

  // Runs the peer program with `steps` and waits (at most `limit`) for it to finish.
  PeerRun peer(const std::vector<std::string>& steps, const fs::path& program = {},
               std::chrono::milliseconds limit = 60s) const {
    std::vector<std::string> argv = {(program.empty() ? peer_exe_ : program).string()};
    argv.insert(argv.end(), steps.begin(), steps.end());
    Process p = Process::spawn(argv, {"PATH=/usr/bin:/bin"});
    p.close_stdin();
    return finish(p, limit);
  }

  static PeerRun finish(Process& p, std::chrono::milliseconds limit = 60s) {
    PeerRun run;
    run.pid = p.pid();
    run.lines = lines_of_text(p.read_output(limit));
    run.status = p.wait_exit(std::min<std::chrono::milliseconds>(limit, 10s));
    return run;
  }

  // The records of a fetch, or nullopt when the reply is not one (or none came within
  // `limit`).
  std::optional<libkorvel::ipc::data::ConfigPair> fetch(
      std::chrono::milliseconds limit = 60s) const {
    PeerRun run = peer({"fetch"}, {}, limit);
    if (run.lines.size() != 1) return std::nullopt;
    auto reply = message_of(run.lines[0]);
    auto* sync = reply ? std::get_if<libkorvel::ipc::data::SyncConfig>(&*reply) : nullptr;
    if (sync == nullptr || !sync->value) return std::nullopt;
    return **sync->value;
  }

  fs::path config_dir() const { return home_ / "Library/Preferences/com.morvani.Tavrin"; }

  // The key pair in the stored Config file; nullopt while the file is missing or unreadable.
  std::optional<zul_common::config::KeyPair> stored_key_pair() const {
    try {
      toml::table stored = toml::parse_file((config_dir() / "Tavrin.toml").string());
      zul_common::config::KeyPair pair;
      const toml::array* halves = stored["key_pair"].as_array();
      if (halves == nullptr) return pair;  // written without one
      if (halves->size() != 2) return std::nullopt;
      for (size_t i = 0; i < 2; ++i) {
        const toml::array* bytes = (*halves)[i].as_array();
        if (bytes == nullptr) return std::nullopt;
        auto& out = i == 0 ? pair.first : pair.second;
        for (const toml::node& b : *bytes) out.push_back(static_cast<uint8_t>(b.value_or(0)));
      }
      return pair;
    } catch (const toml::parse_error&) {
      return std::nullopt;
    }
  }

  // Waits (at most 10 s) until the service's own stores after its first fetch are on disk,
  // as tests that compare the files before and after need: a fetch hands out the key pair
  // the Config file holds (a machine without a machine id makes one then, and stores it),
  // and no temporary file of a write is left beside the files.
  ::testing::AssertionResult wait_own_stores_done() const {
    std::string seen = "no fetch answered";
    for (const auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now());
      std::optional<libkorvel::ipc::data::ConfigPair> records = fetch(std::max(left, 100ms));
      std::optional<zul_common::config::KeyPair> stored = stored_key_pair();
      bool writing = false;
      std::error_code ec;
      for (const auto& entry : fs::directory_iterator(config_dir(), ec))
        writing = writing || entry.path().extension() != ".toml";
      if (records && stored && *stored == records->first.key_pair && !writing)
        return ::testing::AssertionSuccess();
      seen = !records  ? "no fetch answered"
             : writing ? "a temporary file in " + config_dir().string()
                       : "the stored key pair differs from the one a fetch hands out";
      std::this_thread::sleep_for(50ms);
    }
    return ::testing::AssertionFailure() << "the service's own stores not done: " << seen;
  }

  fs::path log_dir() const { return home_ / "Library/Logs/Tavrin/service"; }

  // Every line of every log file of the service, oldest file first.
  std::vector<std::string> log_lines() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(log_dir(), ec)) files.push_back(entry.path());
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) {
      bool a_current = a.filename().string().find("_rCURRENT") != std::string::npos;
      bool b_current = b.filename().string().find("_rCURRENT") != std::string::npos;
      return a_current != b_current ? b_current : a < b;
    });
    std::vector<std::string> lines;
    for (const auto& file : files) {
      std::vector<std::string> more = lines_of_text(test_support::read_file(file).value_or(""));
      lines.insert(lines.end(), more.begin(), more.end());
    }
    return lines;
  }

  // The messages of the log lines (the part after "] " that follows the source location).
  std::vector<std::string> log_messages() const {
    std::vector<std::string> messages;
    for (const std::string& line : log_lines()) {
      size_t at = line.find("] ", line.find("] ") + 2);
      messages.push_back(at == std::string::npos ? line : line.substr(at + 2));
    }
    return messages;
  }

  bool log_has(const std::string& message) const {
    for (const std::string& m : log_messages()) {
      if (m == message) return true;
    }
    return false;
  }

  // Waits (at most 10 s) until the log holds `message`.
  bool wait_log(const std::string& message) const {
    for (int i = 0; i < 1000; ++i) {
      if (log_has(message)) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  test_support::TempDir dir_;
  fs::path service_exe_, peer_exe_, home_;
  Process service_;
};

}  // namespace e2e

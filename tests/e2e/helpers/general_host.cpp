// A host of the local server for the end-to-end tests of the general request set: serves one
// channel under an application name of its own, in the role its command line gives, with the
// recording application backend instead of the headless one.
//
//   general_host [--ROLE] postfix=P app=NAME relaunch_log=FILE
//
// The role is the second element of the command line, as for any process of the product:
// "--server" is a server process, any other "--" word a process that is neither server nor
// main, and no such word (the first argument is then "postfix=...") the main process. Each
// call to the application backend is appended to FILE as a line ("relaunch <bundle>",
// "quit_gui"). Logs go to the log directory under HOME, in the subdirectory "host".
//
// Started with "--check-hwcodec-config" alone, as the codec check re-executes it, it appends
// "check <argument> as <name>" to the file named by GENERAL_HOST_CHECK_LOG (when set), <name>
// being the process name the system shows for it, and ends with 0.
// Exit status: 2 for bad arguments, 1 when the server cannot start.
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "libs/ferrow/src/common/hwcodec.h"
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/init_log.h"
#include "src/ipc/server.h"
#include "src/platform/macos/application.h"

namespace {

[[maybe_unused]] const bool g_broken_pipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

void append_line(const char* file, const std::string& line) {
  if (file == nullptr || *file == '\0') return;
  const int fd = ::open(file, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string text = line + "\n";
  (void)!::write(fd, text.data(), text.size());
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view check_arg = ferrow::common::hwcodec::kCheckHwcodecConfigArg;
  if (argc == 2 && std::string_view(argv[1]) == check_arg) {
    std::string name;
    if (FILE* comm = std::fopen("/proc/self/comm", "r")) {
      char buffer[64] = {};
      if (std::fgets(buffer, sizeof buffer, comm) != nullptr) name = buffer;
      std::fclose(comm);
    }
    if (!name.empty() && name.back() == '\n') name.pop_back();
    append_line(std::getenv("GENERAL_HOST_CHECK_LOG"),
                "check " + std::string(check_arg) + " as " + name);
    return 0;
  }
  std::string postfix, app, relaunch_log;
  bool have_postfix = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    if (i == 1 && arg.starts_with("--")) continue;  // the role, read from the command line
    if (arg.starts_with("postfix=")) {
      postfix = arg.substr(8);
      have_postfix = true;
    } else if (arg.starts_with("app=")) {
      app = arg.substr(4);
    } else if (arg.starts_with("relaunch_log=")) {
      relaunch_log = arg.substr(13);
    } else {
      std::fprintf(stderr, "unknown argument: %s\n", argv[i]);
      return 2;
    }
  }
  if (!have_postfix || app.empty()) {
    std::fprintf(stderr, "usage: general_host [--ROLE] postfix=P app=NAME relaunch_log=FILE\n");
    return 2;
  }
  *zul_common::config::APP_NAME().write() = app;
  (void)zul_common::init_log(false, "host");
  libkorvel::platform::macos::install_application(
      std::make_shared<libkorvel::platform::macos::RecordingApplication>(relaunch_log));
  if (zul_common::Result<void> served = libkorvel::ipc::start(postfix); !served) {
    std::fprintf(stderr, "cannot serve: %s\n", served.error().message().c_str());
    return 1;
  }
  return 0;
}

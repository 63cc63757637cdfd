// The background service: holds the machine-wide configuration and serves it to the
// product's other processes on the local channel "_service". Reads no options.
#include <csignal>

#include "libs/zul_common/src/init_log.h"
#include "src/common/custom_client.h"
#include "src/platform/macos/macos.h"

namespace {

// From the process start, before anything runs: a write to a peer that has gone away must
// fail with an error, not end the process.
[[maybe_unused]] const bool g_broken_pipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

}  // namespace

namespace service {

void main() {
  // Before the logger exists, so its lines are dropped; it may rename the application, and
  // every path below is derived from the name afterwards.
  libkorvel::common::load_custom_client();
  (void)zul_common::init_log(false, "service");
  libkorvel::platform::macos::start_os_service();
}

}  // namespace service

int main() {
  service::main();
  return 0;
}

// The background service: holds the machine-wide configuration and serves it to the
// product's other processes on the local channel "_service". Started with
// "--check-hwcodec-config" it is the codec check that a running service started instead.
#include <malloc.h>

#include <csignal>
#include <string_view>

#include "libs/ferrow/src/common/hwcodec.h"
#include "libs/zul_common/src/init_log.h"
#include "src/common/custom_client.h"
#include "src/platform/macos/macos.h"

namespace {

// From the process start, before anything runs: a write to a peer that has gone away must
// fail with an error, not end the process.
[[maybe_unused]] const bool g_broken_pipe_ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;

// Blocks of a megabyte or more (the buffers and decoded text of a large frame) come straight
// from the system and go back to it when freed, so one large request leaves no resident memory
// behind. Without this the allocator raises its threshold after the first such block and keeps
// later ones in its heap.
[[maybe_unused]] const bool g_large_blocks_returned = mallopt(M_MMAP_THRESHOLD, 1 << 20) == 1;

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

int main(int argc, char** argv) {
  // The check runs beside the service that started it, so it must not touch that service's
  // socket, pid file or log. This machine has no hardware codec to examine: nothing to do.
  if (argc > 1 && std::string_view(argv[1]) == ferrow::common::hwcodec::kCheckHwcodecConfigArg)
    return 0;
  service::main();
  return 0;
}

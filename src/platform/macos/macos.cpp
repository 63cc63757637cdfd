#include "src/platform/macos/macos.h"

#include "libs/zul_common/src/log.h"
#include "src/common/common.h"
#include "src/ipc/server.h"

namespace libkorvel::platform::macos {

void start_os_service() {
  // The user database is not consulted at all when the line would be dropped.
  if (zul_common::log::level_admitted(zul_common::log::Level::Info)) {
    LOG_INFO("Username: {}", common::username());
  }
  if (zul_common::Result<void> served = ipc::start("_service"); !served) {
    LOG_ERROR("Failed to start ipc_service: {}", served.error().message());
  }
}

}  // namespace libkorvel::platform::macos

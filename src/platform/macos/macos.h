// Start of the background service on its platform.
#pragma once

#include <string_view>

namespace libkorvel::platform::macos {

inline constexpr std::string_view kLogTarget = "libkorvel::platform::macos";

// Logs "Username: {}" at info level, looking the name up only when info records are
// admitted, then serves the channel "_service" on the calling thread. Returns only when the
// server fails, after logging "Failed to start ipc_service: {}" with its error.
void start_os_service();

}  // namespace libkorvel::platform::macos

#include "src/ipc/config_requests.h"

namespace libkorvel::ipc {

boost::asio::awaitable<void> handle_config_request(data::Config, Connection&) {
  co_return;
}

}  // namespace libkorvel::ipc

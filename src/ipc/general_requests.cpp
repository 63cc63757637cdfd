#include "src/ipc/general_requests.h"

namespace libkorvel::ipc {

boost::asio::awaitable<void> handle_general_request(Data, Connection&) {
  co_return;
}

}  // namespace libkorvel::ipc

#include "src/ipc/handle.h"

#include <string>
#include <utility>
#include <variant>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/store_writer.h"
#include "libs/zul_common/src/log.h"
#include "src/ipc/check_if_restart.h"
#include "src/ipc/general_requests.h"

namespace libkorvel::ipc {

namespace {

namespace asio = boost::asio;
using zul_common::config::Config;
using zul_common::config::Config2;

}  // namespace

asio::awaitable<void> handle(Data data, Connection& conn) {
  auto* sync = std::get_if<data::SyncConfig>(&data);
  if (sync == nullptr) {
    co_await handle_general_request(std::move(data), conn);
    co_return;
  }
  if (!sync->value) {
    // CONFIG2 is written from where it stands, under its read lock, rather than from a copy:
    // with a large option map, copying and freeing it cost about as much as writing it. The
    // small CONFIG is copied, so that its writers never wait for that.
    Config config = Config::get();
    if (config.key_pair.first.empty()) {
      bool held = false;
      {
        const zul_common::config::DeferredStores deferred;
        held = Config::hold_key_pair_in_use();
      }
      // Handed out only once on disk with its key pair, like a pushed record.
      if (held) co_await zul_common::config::stored("");
      config = Config::get();
    }
    std::string reply;
    reply.reserve(kEncodeBufferCapacity);
    encode_sync_config_append(reply, config, *zul_common::config::CONFIG2().read());
    LOG_TOLERATED(co_await conn.send_text(reply));
    co_return;
  }
  const CheckIfRestart guard;
  data::ConfigPair& pushed = **sync->value;
  {
    // The records change at once; their files are written by the store's writer thread while
    // this task waits below, so other connections are served meanwhile.
    const zul_common::config::DeferredStores deferred;
    Config::set(std::move(pushed.first));
    Config2::set(std::move(pushed.second));
  }
  co_await zul_common::config::stored("");
  co_await zul_common::config::stored("2");
  const Data ack{data::SyncConfig{}};
  LOG_TOLERATED(co_await conn.send(ack));
}

}  // namespace libkorvel::ipc

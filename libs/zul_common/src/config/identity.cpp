// Device identity: the id, how a new one is made, and the key pair with its cache.
#include <sodium.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <thread>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/file_io.h"
#include "libs/zul_common/src/config/settings.h"
#include "libs/zul_common/src/config/store_writer.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/machine_uid.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/sodium_init.h"

namespace zul_common::config {

namespace {

Lazy<Locked<std::optional<KeyPair>>> g_key_pair([] {
  return std::make_unique<Locked<std::optional<KeyPair>>>();
});

const bool g_registered =
    process_state::register_reset("KEY_PAIR", [] { g_key_pair.reset_for_test(); });

KeyPair generate_key_pair() {
  init_sodium();
  unsigned char pk[crypto_sign_PUBLICKEYBYTES];
  unsigned char sk[crypto_sign_SECRETKEYBYTES];
  // Cannot fail once libsodium has started; should it ever, no pair may stand in.
  if (crypto_sign_keypair(pk, sk) != 0) std::abort();
  KeyPair pair{Bytes(sk, sk + sizeof sk), Bytes(pk, pk + sizeof pk)};
  sodium_memzero(sk, sizeof sk);
  return pair;
}

// The new pair reaches the file from a thread of its own: the caller holds KEY_PAIR, which
// ranks below CONFIG. The store is queued under CONFIG's lock, so no later store of the record
// overtakes it, and waited for after the lock is let go, so readers of CONFIG (the IPC
// runtime's fetches) never wait for the disk.
void store_key_pair_later(KeyPair pair) {
  std::thread([pair = std::move(pair), work = process_state::DetachedWork()]() mutable {
    {
      auto config = CONFIG().write();
      // A fetch may have put it there already (hold_key_pair_in_use) and stored it.
      if (config->key_pair == pair) return;
      config->key_pair = std::move(pair);
      const DeferredStores deferred;
      Config::store(*config);
    }
    wait_stored("");
  }).detach();
}

}  // namespace

Locked<std::optional<KeyPair>>& KEY_PAIR() {
  return g_key_pair.get();
}

std::string Config::get_id() {
  std::string id = CONFIG().read()->id;
  if (!id.empty()) return id;
  std::optional<std::string> made = gen_id();
  if (!made) return "";
  set_id(*made);
  return *made;
}

void Config::set_id(std::string id) {
  auto config = CONFIG().write();
  if (config->id == id) return;
  config->id = std::move(id);
  store(*config);
}

std::optional<std::string> Config::gen_id() {
  if (is_switch_on(BUILTIN_SETTINGS(), "allow-hostname-as-id")) {
    Result<std::string> host = machine_identity()->host_name();
    if (host) {
      std::string id = std::move(*host);
      std::replace(id.begin(), id.end(), ' ', '-');
      return id;
    }
    LOG_WARN("Failed to get hostname, \"{}\", fallback to auto id", host.error().message());
  }
  return get_auto_id();
}

std::optional<std::string> Config::get_auto_id() {
  std::optional<HardwareAddress> mac = machine_identity()->hardware_address();
  if (!mac) return std::nullopt;
  const HardwareAddress& m = *mac;
  uint32_t number = (static_cast<uint32_t>(m[2] & 0x1F) << 24) |
                    (static_cast<uint32_t>(m[3]) << 16) | (static_cast<uint32_t>(m[4]) << 8) |
                    static_cast<uint32_t>(m[5]);
  std::string id = std::to_string(number);
  // The id is the public identity users read out and peers dial, so the log may name it.
  LOG_INFO("Generated id {}", id);
  return id;
}

KeyPair Config::get_key_pair() {
  auto cache = KEY_PAIR().lock();
  if (cache->has_value()) return **cache;
  Config stored = load_<Config>("");
  KeyPair pair;
  if (!stored.key_pair.first.empty()) {
    pair = std::move(stored.key_pair);
  } else {
    LOG_INFO("Generated new keypair for id: {}", stored.id);
    pair = generate_key_pair();
    store_key_pair_later(pair);
  }
  *cache = pair;
  return pair;
}

bool Config::hold_key_pair_in_use() {
  if (!CONFIG().read()->key_pair.first.empty()) return false;
  auto config = CONFIG().write();
  if (!config->key_pair.first.empty()) return false;
  std::optional<KeyPair> in_use = *KEY_PAIR().lock();
  if (!in_use) return false;
  config->key_pair = std::move(*in_use);
  store(*config);
  return true;
}

bool Config::get_key_confirmed() {
  return CONFIG().read()->key_confirmed;
}

void Config::set_key_confirmed(bool confirmed) {
  auto config = CONFIG().write();
  if (config->key_confirmed == confirmed) return;
  config->key_confirmed = confirmed;
  if (!confirmed) config->keys_confirmed.clear();
  store(*config);
}

}  // namespace zul_common::config

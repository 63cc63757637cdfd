/*
 * Serves reads and writes of single configuration values by name. Two tables map a name to a
 * getter or setter and to the files it may store; handle_config_request picks the table by whether
 * the request carries a value, and the permanent password takes its own path. The getter or setter
 * runs inside a DeferredStores scope, and the coroutine then waits for the files named by its
 * entry. Replies go out after that wait.
 */
#include "src/ipc/config_requests.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/store_writer.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/password_security.h"
#include "src/common/common.h"
#include "src/server/audio_service/audio_service.h"
#include "src/zuls_http/sync/sync.h"

namespace libkorvel::ipc {

namespace {

namespace asio = boost::asio;
namespace ps = zul_common::password_security;
using zul_common::config::Config;

using Value = std::optional<std::string>;

// The files a value's getter or setter may store.
enum Files : unsigned { kNoFile = 0, kConfigFile = 1, kConfig2File = 2 };

std::string yes_no(bool on) {
  return on ? "Y" : "N";
}

std::string joined_servers() {
  return fmt::format("{}", fmt::join(Config::get_rendezvous_servers(), ","));
}

// Some getters store on first use (a new id or salt, trusted devices past their age), which
// is why reads name their files too.
struct Readable {
  std::string_view name;
  Value (*get)();
  // Files to wait for after the getter ran; an entry that stores but says kNoFile would be
  // answered before its file is waited for.
  Files stores;
};

const Readable kReadable[] = {
    {"id", [] { return Value(Config::get_id()); }, kConfigFile},
    {"salt", [] { return Value(Config::get_salt()); }, kConfigFile},
    {"hide_cm",
     [] {
       // No value, as opposed to "false", tells the peer that the setting does not apply to this
       // client.
       if (!zuls_http::sync::is_pro() && !common::is_custom_client()) return Value();
       return Value(ps::hide_cm() ? "true" : "false");
     },
     kNoFile},
    {"unlock-pin", [] { return Value(Config::get_unlock_pin()); }, kNoFile},
    {"fingerprint",
     [] {
       // Until the key is confirmed the reply carries no value, so the peer is not shown a
       // fingerprint that may still change.
       if (!Config::get_key_confirmed()) return Value();
       return Value(common::pk_to_fingerprint(Config::get_key_pair().second));
     },
     kNoFile},
    {"trusted-devices", [] { return Value(Config::get_trusted_devices_json()); }, kConfig2File},
    {"voice-call-input", [] { return server::audio_service::get_voice_call_input_device(); },
     kNoFile},
    {"rendezvous_server",
     [] {
       // The chosen server comes first and is repeated if it is also in the list: "a" with a and b
       // gives "a,a,b".
       return Value(rendezvous_server_value(Config::get_rendezvous_server(),
                                            Config::get_rendezvous_servers()));
     },
     kNoFile},
    {"rendezvous_servers", [] { return Value(joined_servers()); }, kNoFile},
    {"temporary-password", [] { return Value(ps::temporary_password()); }, kNoFile},
    {"permanent-password-set", [] { return Value(yes_no(Config::has_permanent_password())); },
     kNoFile},
    {"permanent-password-is-preset",
     [] { return Value(yes_no(Config::is_using_preset_password())); }, kNoFile},
    {"permanent-password-storage-and-salt",
     [] {
       // Both parts travel in one string, storage first, with a newline between them.
       auto [storage, salt] = Config::get_local_permanent_password_storage_and_salt();
       return Value(storage + "\n" + salt);
     },
     kNoFile},
};

// Writes answered with nothing; "permanent-password" has its own rule below.
struct Writable {
  std::string_view name;
  // Takes the value by copy so that a setter can move it onward.
  void (*set)(std::string value);
  Files stores;
};

const Writable kWritable[] = {
    {"id",
     [](std::string value) {
       // A new id invalidates the key confirmation made for the old one.
       Config::set_key_confirmed(false);
       Config::set_id(std::move(value));
     },
     kConfigFile},
    {"salt", [](std::string value) { Config::set_salt(std::move(value)); }, kConfigFile},
    {"unlock-pin", [](std::string value) { Config::set_unlock_pin(std::move(value)); },
     kConfig2File},
    {"voice-call-input",
     [](std::string value) {
       // The flag true lets this value replace a device already recorded.
       server::audio_service::set_voice_call_input_device(std::move(value), true);
     },
     kNoFile},
    // The peer only asks for a new one; what it sent is not used.
    {"temporary-password", [](std::string) { ps::update_temporary_password(); }, kNoFile},
};

// Returns a pointer into a static table, so it stays valid across a co_await; null means the name
// is unknown.
template <class Entry, size_t N>
const Entry* find_entry(const Entry (&table)[N], std::string_view name) {
  auto found = std::find_if(std::begin(table), std::end(table),
                            [name](const Entry& entry) { return entry.name == name; });
  return found == std::end(table) ? nullptr : found;
}

// The files are bit flags: 3 waits for both, one after the other, and 0 returns without waiting.
asio::awaitable<void> stored(Files files) {
  if (files & kConfigFile) co_await zul_common::config::stored("");
  if (files & kConfig2File) co_await zul_common::config::stored("2");
}

// Takes the name by value because the coroutine frame must own it across the suspensions below.
asio::awaitable<void> read(std::string name, Connection& conn) {
  Value value;
  const Readable* entry = find_entry(kReadable, name);
  if (entry != nullptr) {
    // The block ends this guard before the first co_await, so it never spans a suspension, during
    // which other work could run on the same thread.
    const zul_common::config::DeferredStores deferred;
    value = entry->get();
  }
  // The wait precedes the reply, so a newly made id or salt is not handed out ahead of its store.
  if (entry != nullptr) co_await stored(entry->stores);
  // An unknown name is answered as well, with no value, which the peer cannot tell from a known
  // name that has none.
  const Data reply{data::Config{{{std::move(name), std::move(value)}}}};
  LOG_TOLERATED(co_await conn.send(reply));
}

// Answers on each path: "N" when changes are disabled, when nothing is stored, and otherwise the
// setter's own verdict.
asio::awaitable<void> write_permanent_password(std::string name, std::string value,
                                               Connection& conn) {
  bool outcome = false;
  if (Config::is_disable_change_permanent_password()) {
    LOG_WARN("Changing permanent password is disabled");
  } else {
    {
      const zul_common::config::DeferredStores deferred;
      outcome = Config::set_permanent_password(value);
    }
    // A new password also empties the trusted devices, which live in the Config2 file.
    co_await stored(Files(kConfigFile | kConfig2File));
  }
  // The name is copied, not moved, because the log line after the reply still needs it.
  const Data reply{data::Config{{{name, yes_no(outcome)}}}};
  LOG_TOLERATED(co_await conn.send(reply));
  if (outcome) LOG_INFO("{} updated", name);
}

}  // namespace

std::string rendezvous_server_value(std::string_view server,
                                    const std::vector<std::string>& servers) {
  return fmt::format("{},{}", server, fmt::join(servers, ","));
}

asio::awaitable<void> handle_config_request(data::Config request, Connection& conn) {
  // References into the request, which lives in this coroutine's frame until it finishes.
  auto& [name, value] = request.value;
  // A missing value is what marks a read; an empty string is a value and therefore a write.
  if (!value) {
    co_await read(std::move(name), conn);
    co_return;
  }
  if (name == "permanent-password") {
    co_await write_permanent_password(std::move(name), std::move(*value), conn);
    co_return;
  }
  const Writable* entry = find_entry(kWritable, name);
  // A write to an unknown name, or to one that can only be read such as "fingerprint", is dropped
  // without a reply or a log line.
  if (entry == nullptr) co_return;
  {
    const zul_common::config::DeferredStores deferred;
    entry->set(std::move(*value));
  }
  co_await stored(entry->stores);
  LOG_INFO("{} updated", name);
}

}  // namespace libkorvel::ipc

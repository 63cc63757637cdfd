// The configuration records of the service and the names and paths derived for them.
//
// The records are plain structs with their fields in declared order (the order of their
// TOML files and JSON objects). The associated functions of `Config`, `Config2` and
// `LocalConfig` are declared here and defined by the modules that own them (paths, file
// writer and loader, options, identity, passwords, network state, ...), so that code that
// only carries the records (the message schema) needs nothing but this header.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "libs/zul_common/src/config/settings.h"
#include "libs/zul_common/src/reflect.h"
#include "libs/zul_common/src/result.h"
#include "libs/zul_common/src/sync.h"

namespace zul_common::config {

inline constexpr std::string_view kLogTarget = "zul_common::config";

using Bytes = std::vector<uint8_t>;
// Ed25519 key pair: secret key (64 bytes) first, public key (32 bytes) second.
using KeyPair = std::pair<Bytes, Bytes>;

// Proxy setting.
struct Socks5Server {
  std::string proxy;
  std::string username;
  std::string password;  // plain text in memory, the "00" form in the file

  bool operator==(const Socks5Server&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("proxy", &Socks5Server::proxy),
                           field("username", &Socks5Server::username),
                           field("password", &Socks5Server::password));
  }
};

// A trusted remote device.
struct TrustedDevice {
  Bytes hwid;
  int64_t time = 0;  // when it was trusted, ms since the UNIX epoch
  std::string id;
  std::string name;
  std::string platform;

  bool operator==(const TrustedDevice&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("hwid", &TrustedDevice::hwid), field("time", &TrustedDevice::time),
                           field("id", &TrustedDevice::id), field("name", &TrustedDevice::name),
                           field("platform", &TrustedDevice::platform));
  }
};

// Device identity and credentials.
struct Config {
  std::string id;        // plain device id; never written to the file
  std::string enc_id;    // the "00" form of the id
  std::string password;  // permanent-password storage
  std::string salt;
  KeyPair key_pair;
  bool key_confirmed = false;
  std::map<std::string, bool> keys_confirmed;

  bool operator==(const Config&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("id", &Config::id), field("enc_id", &Config::enc_id),
                           field("password", &Config::password), field("salt", &Config::salt),
                           field("key_pair", &Config::key_pair),
                           field("key_confirmed", &Config::key_confirmed),
                           field("keys_confirmed", &Config::keys_confirmed));
  }

  // ---- Locations and names (paths.cpp) ----
  // The configuration directory joined with `name` (a path or text); empty without a home
  // directory.
  static std::filesystem::path path(const std::filesystem::path& name);
  // The file of one record: APP_NAME + suffix + ".toml" in the configuration directory.
  static std::filesystem::path file_(std::string_view suffix);
  // `p` with ".toml" appended to its file name.
  static std::filesystem::path with_extension(const std::filesystem::path& p);
  static std::filesystem::path log_path();
  // The socket path of a channel, for the effective user id; empty when not UTF-8.
  static std::string ipc_path(std::string_view postfix);

  // ---- File loader (file_io.h, which defines it) ----
  // What a read of a file is for. kRecord: what it gives stands in for the file from then on
  // (a record's first load, the key pair), so a file it could not read is remembered as
  // unreadable and its bytes are kept before a store replaces it. kLook: a store's look at what
  // the file holds now, whose failure for want of resources says nothing about the file.
  enum class LoadFor { kRecord, kLook };
  // The record of type T read from file_(suffix). Never fails: a missing file gives T{}
  // quietly, any other problem is logged once and gives T{}.
  template <class T>
  static T load_(std::string_view suffix, LoadFor purpose = LoadFor::kRecord);

  // ---- The record and its file (config_record.cpp) ----
  // A copy of CONFIG, taken under its read lock.
  static Config get();
  // Replaces CONFIG by `record` and stores it, under the write lock, when any field differs;
  // true when it did. A different key pair then also empties KEY_PAIR. Taken whole, without
  // validation.
  static bool set(Config record);
  // Writes `record` to its file with the stored forms prepared: the id sealed into enc_id
  // (its old ciphertext kept when it still opens to the id), a password held as text sealed
  // (its old ciphertext kept when unchanged), an invalid password storage written as empty
  // password and salt. Never touches CONFIG, so it may run under its lock and inside its
  // initialiser. Failures are logged by the writer.
  static void store(const Config& record);

  // ---- Device identity (identity.cpp) ----
  // The device id; when it is empty, a new one is made and stored. Empty when none can be
  // made (the next call tries again).
  static std::string get_id();
  // Replaces the id and stores CONFIG when it differs. Not validated.
  static void set_id(std::string id);
  // A new id: the host name with blanks turned into "-" when the built-in switch
  // "allow-hostname-as-id" is "Y" and the host name can be read, else get_auto_id(). Stores
  // nothing.
  static std::optional<std::string> gen_id();
  // The decimal of the last four bytes of a hardware address, top three bits dropped;
  // nullopt without one.
  static std::optional<std::string> get_auto_id();
  // The device key pair, cached in KEY_PAIR for the life of the process: from the cache,
  // else from the file, else newly made (and then stored by a detached thread under the
  // CONFIG write lock; the caller does not wait). Holds KEY_PAIR throughout, so concurrent
  // first callers get one pair; never takes CONFIG.
  static KeyPair get_key_pair();
  // Puts the key pair in KEY_PAIR into CONFIG when CONFIG holds none, and stores CONFIG; true
  // when it did. A pair made for a missing machine id seals secrets at once but reaches
  // CONFIG only when its store thread runs: a record handed out before that must hold it
  // anyway, or a peer pushing that record back would drop the key of those secrets. Makes
  // no pair; takes CONFIG, then KEY_PAIR.
  static bool hold_key_pair_in_use();
  static bool get_key_confirmed();
  // Replaces key_confirmed and stores CONFIG when it differs; false also empties
  // keys_confirmed.
  static void set_key_confirmed(bool confirmed);

  // ---- Options of the Config2 side (options.cpp) ----
  // The effective value: forced (OVERWRITE_SETTINGS), else stored (CONFIG2's options), else
  // default (DEFAULT_SETTINGS), else "". Holds the CONFIG2 read lock while it takes the
  // read locks of the two maps, in that order.
  static std::string get_option(std::string_view key);
  // Every effective option, merged the same way.
  static std::map<std::string, std::string> get_options();
  // Stores the value, or removes the entry when the value is empty, equals its default or
  // the key is forced. Writes the Config2 file only when the stored map changed.
  static void set_option(std::string key, std::string value);
  // Replaces the stored options by those entries of `options` that may be saved (empty
  // values included); true, and the file written, when the stored map changed.
  static bool set_options(std::map<std::string, std::string> options);
  // The built-in switches "disable-change-permanent-password" and "disable-unlock-pin".
  static bool is_disable_change_permanent_password();
  static bool is_disable_unlock_pin();

  // ---- Permanent password storage (permanent_password.cpp) ----
  // Checks the password storage of `record`: a "00" value that opens is replaced by its
  // plain text; a sealed value that does not open, or a "01" storage that opens to no hash
  // text or has no salt, fails with its text. Plain and empty values pass unchanged.
  static Result<void> validate_or_decrypt_permanent_password_storage(Config& record);
  // Copies of CONFIG's password storage and salt.
  static std::pair<std::string, std::string> get_local_permanent_password_storage_and_salt();
  // The preset password and salt: the "password" and "salt" entries of HARD_SETTINGS, empty
  // when absent.
  static std::pair<std::string, std::string> get_preset_password_storage_and_salt();
  // True when a password can admit a peer: the local storage when there is one (a present but
  // unusable storage hides the preset), else the preset.
  static bool has_permanent_password();
  // A preset exists and is usable: plain (no preset salt), or a hash text of exactly 32 bytes.
  static bool has_usable_preset_password();
  // No local storage, and a usable preset.
  static bool is_using_preset_password();
  // The salt; when there is none, a new one (32 characters of the salt alphabet) is made and
  // stored through set_salt(). Returns the salt CONFIG holds afterwards.
  static std::string get_salt();
  // Replaces the salt and stores CONFIG when it differs, unless a hashed storage depends on a
  // non-empty salt (then it is refused with an error line).
  static void set_salt(std::string salt);
  // Sets the local permanent password; the empty text removes it. A new password is stored
  // as the "01" form of its salted hash, the file written and the trusted devices emptied,
  // all under the CONFIG write lock. True when done or when nothing needed doing (the
  // password matches the preset in effect, or the storage is already empty); false when
  // changing is disabled or sealing failed.
  static bool set_permanent_password(std::string_view password);
  // `length` characters, each drawn independently from `alphabet` with the operating
  // system's secure random source; empty for an empty alphabet.
  static std::string get_auto_password_with_chars(size_t length, std::u32string_view alphabet);

  // ---- Trusted devices (trusted_devices.cpp) ----
  // The list: from the TRUSTED_DEVICES cache once it is loaded, else read from CONFIG2 (then
  // cached), with entries older than 90 days dropped either way; when any were, the rest is
  // stored back.
  // Empty, and not cached, while the stored text does not open here; empty, and cached, when
  // it opens to text that is no readable list. Takes the locks one at a time.
  static std::vector<TrustedDevice> get_trusted_devices();
  // The JSON text of get_trusted_devices().
  static std::string get_trusted_devices_json();
  // Drops entries older than 90 days and stores the rest, sealed, in CONFIG2 and its file
  // (always written) and in the cache. A JSON text longer than 1,048,576 bytes is refused
  // with an error line and changes nothing. Holds CONFIG2 and, inside it, TRUSTED_DEVICES.
  static void set_trusted_devices(std::vector<TrustedDevice> devices);
  // Stores the list without the entries whose hwid equals one of `hwids` (written even when
  // none matched).
  static void remove_trusted_devices(const std::vector<Bytes>& hwids);

  // ---- Rendezvous servers, NAT state, serial and latencies (network_state.cpp) ----
  // EXE_RENDEZVOUS_SERVER, else PROD_RENDEZVOUS_SERVER, else the built-in host; one entry.
  static std::vector<std::string> get_rendezvous_servers();
  // The server to use, with ":21116" appended when the text holds no colon.
  static std::string get_rendezvous_server();
  // Records a latency (microseconds; 0 or below for a server not reached) in ONLINE and
  // remembers the fastest reached server in CONFIG2, writing its file when that changes. On
  // equal latencies the server already remembered is kept.
  static void update_latency(const std::string& host, int64_t latency);
  // Empties ONLINE.
  static void reset_online();
  // The NAT type as stored; replaced (file written) only when it differs.
  static int32_t get_nat_type();
  static void set_nat_type(int32_t nat_type);
  // The serial, never read below 3 (the stored value stays as set); replaced (file written)
  // only when it differs.
  static int32_t get_serial();
  static void set_serial(int32_t serial);

  // ---- Unlock PIN (unlock_pin.cpp) ----
  // The PIN, or the empty text while the built-in switch "disable-unlock-pin" is on.
  static std::string get_unlock_pin();
  // Replaces the PIN (file written) when it differs; ignored while the switch is on.
  static void set_unlock_pin(std::string pin);

  // ---- Proxy settings (proxy_settings.cpp) ----
  // The proxy in effect: forced ("proxy-url" in OVERWRITE_SETTINGS), else stored in CONFIG2,
  // else preset ("proxy-url" in DEFAULT_SETTINGS), else none. Holds the read locks of
  // OVERWRITE_SETTINGS, CONFIG2 and DEFAULT_SETTINGS together, taken in that order.
  static std::optional<Socks5Server> get_socks();
  // Stores a proxy setting (nullopt removes the stored one) and writes the file, unless a
  // proxy is forced, the stored value is equal, or nothing is stored and the value equals
  // the preset in all three fields.
  static void set_socks(std::optional<Socks5Server> socks);
  // The record of a map that holds "proxy-url" (user name and password empty when missing);
  // none otherwise.
  static std::optional<Socks5Server> get_socks_from_custom_client_advanced_settings(
      const SettingsMap& settings);

  // The plain id lives in memory only; the file carries enc_id.
  static constexpr bool kept_out_of_file(std::string_view field) { return field == "id"; }
};

// Network and policy record.
struct Config2 {
  std::string rendezvous_server;
  int32_t nat_type = 0;
  int32_t serial = 0;
  std::string unlock_pin;       // plain text in memory, the "00" form in the file
  std::string trusted_devices;  // the "00" form of the trusted-device list's JSON
  std::optional<Socks5Server> socks;
  std::map<std::string, std::string> options;

  bool operator==(const Config2&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("rendezvous_server", &Config2::rendezvous_server),
                           field("nat_type", &Config2::nat_type), field("serial", &Config2::serial),
                           field("unlock_pin", &Config2::unlock_pin),
                           field("trusted_devices", &Config2::trusted_devices),
                           field("socks", &Config2::socks), field("options", &Config2::options));
  }

  // ---- The record and its file (config2_record.cpp) ----
  // A copy of CONFIG2, taken under its read lock.
  static Config2 get();
  // Replaces CONFIG2 by `record` and stores it, under the write lock, when any field
  // differs; true when it did. Taken whole, without validation; a different trusted-device
  // list also empties the TRUSTED_DEVICES cache.
  static bool set(Config2 record);
  // Writes `record` to its file with the proxy password and the unlock PIN sealed, each
  // keeping the file's ciphertext when its plain text did not change. Never touches CONFIG2.
  // Failures are logged by the writer.
  static void store(const Config2& record);
};

// Per-user local record; this service uses only its options.
struct LocalConfig {
  std::string remote_id;
  std::string kb_layout_type;
  std::array<int32_t, 4> size{0, 0, 0, 0};
  std::vector<std::string> fav;
  std::map<std::string, std::string> options;
  std::map<std::string, std::string> ui_flutter;

  bool operator==(const LocalConfig&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("remote_id", &LocalConfig::remote_id),
                           field("kb_layout_type", &LocalConfig::kb_layout_type),
                           field("size", &LocalConfig::size), field("fav", &LocalConfig::fav),
                           field("options", &LocalConfig::options),
                           field("ui_flutter", &LocalConfig::ui_flutter));
  }

  // ---- Record and local options (local_config.h) ----
  // The record of the "_local" file; defaults where it is missing or unusable.
  static LocalConfig load();
  // Writes the "_local" file; a failure is logged by the writer.
  void store() const;
  // The effective local option: forced, else stored, else default, else "".
  static std::string get_option(std::string_view key);
  // Stores a local option by the local save rule; writes the file only on a change.
  static void set_option(std::string key, std::string value);
};

// ---- The process-wide records (config_record.cpp, config2_record.cpp, identity.cpp) ----
// Each is made on first use; CONFIG and CONFIG2 by loading their files, which also seals
// plain secrets found there. Lock order: CONFIG, then CONFIG2, then TRUSTED_DEVICES; CONFIG
// or CONFIG2 before KEY_PAIR; CONFIG2 before ONLINE.

RwLocked<Config>& CONFIG();
RwLocked<Config2>& CONFIG2();
// The cache of the device key pair (Config::get_key_pair).
Locked<std::optional<KeyPair>>& KEY_PAIR();

// True once CONFIG, CONFIG2 and LOCAL_CONFIG have all been made.
bool records_loaded();
// Makes CONFIG, CONFIG2 and LOCAL_CONFIG where they are not made yet. A first load can wait
// for a while (the machine id's start-up retries, the stores that seal plain secrets), so a
// runtime that must stay responsive calls this on another thread before its first request.
void load_records();
namespace detail {
bool config_loaded();
bool config2_loaded();
bool local_config_loaded();
}  // namespace detail

// Sets one field of CONFIG2 and stores the record, under its write lock, when the value
// differs from the field's; nothing happens otherwise.
template <class T>
void set_config2_field(T Config2::*field, T value) {
  auto config = CONFIG2().write();
  if ((*config).*field == value) return;
  (*config).*field = std::move(value);
  Config2::store(*config);
}

// The text to store for a secret: `stored` itself when it opens to exactly `plaintext`, so
// an unchanged secret keeps its ciphertext; else the "00" form of `plaintext`, whatever its
// length.
std::string keep_encrypted_storage_if_plaintext_unchanged(std::string_view plaintext,
                                                          std::string_view stored);

// ---- Names (paths.cpp) ----

// The organisation id and the application name, each behind its own lock, made on first use.
RwLocked<std::string>& ORG();
RwLocked<std::string>& APP_NAME();
std::string org();       // a copy of ORG
std::string app_name();  // a copy of APP_NAME

// The home directory: $HOME when set and not empty, else the user database entry of the
// real user id; nullopt when there is none.
std::optional<std::filesystem::path> home_dir();

// True for the protected channels: "_service", or a postfix beginning with "_uinput_".
bool is_protected_postfix(std::string_view postfix);

// The socket directory of a channel for a user: "/tmp/{app}-service" on protected channels,
// "/tmp/{app}-{uid}" on others.
std::string ipc_parent_dir_for_uid(uint32_t uid, std::string_view postfix);

// Joins a path and a name: a name beginning with "/" replaces the path.
std::filesystem::path join(const std::filesystem::path& base, std::string_view name);

}  // namespace zul_common::config

/*
 * Keeps the trusted-device list in two places: encrypted JSON inside CONFIG2 and a decoded copy in
 * a process-wide cache. A read is served from the cache once that is loaded, and otherwise
 * decrypts and parses the CONFIG2 text and fills the cache. A store drops expired entries,
 * encrypts the list, and updates CONFIG2 and then the cache while holding both locks. Removal is a
 * read, a filter and a store.
 */
#include "libs/zul_common/src/config/trusted_devices.h"

#include <algorithm>
#include <memory>
#include <type_traits>
#include <utility>

#include "libs/zul_common/src/config/file_io.h"
#include "libs/zul_common/src/json/codec.h"
#include "libs/zul_common/src/log.h"
#include "libs/zul_common/src/password_security.h"
#include "libs/zul_common/src/process_state.h"

namespace zul_common::config {

namespace {

Lazy<RwLocked<TrustedDevicesCache>> g_trusted_devices([] {
  return std::make_unique<RwLocked<TrustedDevicesCache>>();
});

const bool g_registered =
    process_state::register_reset("TRUSTED_DEVICES", [] { g_trusted_devices.reset_for_test(); });

// The members as the generic reader takes them, except that the hardware id may also be a
// string.
struct ReadDeviceField {
  template <class M>
  bool operator()(json::Value v, json::Mode mode, M& out) const {
    // Only the hardware id goes through ByteBuffer; the bytes are then moved out of it into the
    // plain Bytes member.
    if constexpr (std::is_same_v<M, Bytes>) {
      json::ByteBuffer bytes;
      if (!json::read_value(v, mode, bytes)) return false;
      out = std::move(static_cast<Bytes&>(bytes));
      return true;
    } else {
      return json::read_value(v, mode, out);
    }
  }
};

bool read_device(json::Value v, TrustedDevice& out) {
  // An array carries no names, so its values are matched by position and their number must be
  // exact; an object is matched by name and must have every member.
  if (v.is_array())
    return json::read_field_array(v, json::Mode::Direct, out, json::ArrayLength::Exact,
                                  ReadDeviceField{});
  return json::read_fields(v, json::Mode::Direct, out, json::MissingFields::Reject,
                           ReadDeviceField{});
}

// Drops the expired entries, keeping the order of the others; true when any was dropped.
bool drop_expired(std::vector<TrustedDevice>& devices) {
  const int64_t now = now_ms();
  return std::erase_if(
             devices, [now](const TrustedDevice& d) { return trusted_device_expired(d, now); }) > 0;
}

}  // namespace

RwLocked<TrustedDevicesCache>& TRUSTED_DEVICES() {
  return g_trusted_devices.get();
}

std::string trusted_devices_to_json(const std::vector<TrustedDevice>& devices) {
  std::string out;
  json::Writer w(out);
  w.begin_array();
  for (const TrustedDevice& d : devices) json::write_record(w, d);
  w.end_array();
  return out;
}

std::optional<std::vector<TrustedDevice>> trusted_devices_from_json(std::string_view text) {
  Result<json::Document> doc = json::parse(text);
  if (!doc || !doc->root().is_array()) return std::nullopt;
  std::vector<TrustedDevice> devices;
  devices.reserve(doc->root().size());
  for (json::Value element : doc->root().children()) {
    // The element is filled in place. A failed read may leave it half filled, but the whole list
    // is then discarded with it.
    if (!read_device(element, devices.emplace_back())) return std::nullopt;
  }
  return devices;
}

// With now_ms at 8'000'000'000 the limit is 224'000'000: an entry of exactly that time is kept,
// one of 223'999'999 has expired.
bool trusted_device_expired(const TrustedDevice& device, int64_t now_ms) {
  // now_ms is not negative, so the subtraction cannot overflow while `time` plus the age
  // could.
  return device.time < now_ms - kTrustedDeviceMaxAgeMs;
}

int64_t now_ms() {
  const auto since = wall_clock_since_epoch();
  // Clamping to 0 keeps the promise of a non-negative time on which trusted_device_expired relies.
  if (since.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
}

std::vector<TrustedDevice> Config::get_trusted_devices() {
  std::optional<std::vector<TrustedDevice>> cached;
  // The list is copied and the read lock ends with this statement. It must not be held further,
  // because set_trusted_devices takes CONFIG2 and then this cache for writing.
  if (auto cache = TRUSTED_DEVICES().read(); cache->loaded) cached = cache->devices;
  if (cached) {
    // Entries expire while the process runs, not only when the list is read from CONFIG2.
    if (drop_expired(*cached)) set_trusted_devices(*cached);
    return std::move(*cached);
  }
  const std::string stored = CONFIG2().read()->trusted_devices;
  password_security::DecryptedText opened = password_security::decrypt_str_or_original(stored);
  // The cache stays unloaded here, so the next call tries the stored text again. Text that
  // decrypts but cannot be parsed is instead cached as an empty list.
  if (!opened.decrypted) return {};
  std::vector<TrustedDevice> devices =
      trusted_devices_from_json(opened.text).value_or(std::vector<TrustedDevice>());
  if (drop_expired(devices)) set_trusted_devices(devices);
  auto cache = TRUSTED_DEVICES().write();
  cache->devices = devices;
  cache->loaded = true;
  return devices;
}

std::string Config::get_trusted_devices_json() {
  return trusted_devices_to_json(get_trusted_devices());
}

void Config::set_trusted_devices(std::vector<TrustedDevice> devices) {
  drop_expired(devices);
  const std::string text = trusted_devices_to_json(devices);
  // An oversized list is refused whole: CONFIG2 and the cache both keep what they had.
  if (text.size() > kMaxTrustedDevicesJson) {
    LOG_ERROR("Trusted devices too large: {}", text.size());
    return;
  }
  std::string sealed =
      password_security::encrypt_str_or_original(text, password_security::kMaxTrustedDevicesChars);
  // This lock is still held when the cache lock is taken below, so two concurrent stores cannot
  // leave CONFIG2 with one list and the cache with the other.
  auto config = CONFIG2().write();
  config->trusted_devices = std::move(sealed);
  Config2::store(*config);
  auto cache = TRUSTED_DEVICES().write();
  cache->devices = std::move(devices);
  cache->loaded = true;
}

void Config::remove_trusted_devices(const std::vector<Bytes>& hwids) {
  std::vector<TrustedDevice> devices = get_trusted_devices();
  // Every entry whose hwid equals one of the given ones goes, duplicates included. The list is
  // stored again even when nothing matched.
  std::erase_if(devices, [&](const TrustedDevice& d) {
    return std::find(hwids.begin(), hwids.end(), d.hwid) != hwids.end();
  });
  set_trusted_devices(std::move(devices));
}

}  // namespace zul_common::config

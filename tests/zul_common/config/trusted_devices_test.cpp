// The trusted-device list: its JSON text, expiry against the store's clock, the size limit,
// the cache, and removal by hardware id, against real files.
#include "libs/zul_common/src/config/trusted_devices.h"

#include <chrono>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/file_io.h"
#include "libs/zul_common/src/password_security.h"
#include "tests/support/log_capture.h"
#include "tests/zul_common/config/store_fixture.h"

namespace {

using zul_common::config::Config;
using zul_common::config::Config2;
using zul_common::config::kTrustedDeviceMaxAgeMs;
using zul_common::config::trusted_device_expired;
using zul_common::config::trusted_devices_from_json;
using zul_common::config::trusted_devices_to_json;
using zul_common::config::TrustedDevice;
using zul_common::password_security::decrypt_str_or_original;
using zul_common::password_security::encrypt_str_or_original;
using zul_common::password_security::kMaxTrustedDevicesChars;
using Devices = std::vector<TrustedDevice>;

constexpr int64_t kNow = 1'800'000'000'000;  // ms since the epoch
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();
constexpr int64_t kMax = std::numeric_limits<int64_t>::max();

// Global because the clock hook is a plain function that can carry no state, and atomic because
// the store may read the time from several threads.
std::atomic<int64_t> g_now_ms{kNow};
// Adds one nanosecond less than a full millisecond. Code that cuts to milliseconds gets exactly
// g_now_ms, while rounding up would shift the expiry limits by one.
std::chrono::nanoseconds fake_now() {
  return std::chrono::milliseconds(g_now_ms.load()) + std::chrono::nanoseconds(999'999);
}

// The defaults give a device that is fresh at kNow, so a test names just the parts that it is
// about.
TrustedDevice device(config_test::Bytes hwid, int64_t time = kNow, std::string name = "desk") {
  return TrustedDevice{std::move(hwid), time, "123456789", std::move(name), "Linux"};
}

class TrustedDevicesTest : public config_test::StoreTest {
 protected:
  void SetUp() override {
    // The base set-up runs first, and the fake clock is installed on top of it.
    StoreTest::SetUp();
    use_clock(kNow);
  }
  // Hides the base method so that the fake clock is installed again after a restart. The time is
  // kept, so a test that wants a later one calls use_clock afterwards.
  void restart() {
    StoreTest::restart();
    use_clock(g_now_ms.load());
  }
  static void use_clock(int64_t now_ms) {
    // The time is set before the hook is installed, so the fake clock does not report an old time
    // on its first call.
    g_now_ms = now_ms;
    zul_common::config::testing::set_clock(&fake_now);
  }
  // Replaces CONFIG2 with a record whose list is `stored`, as a configuration push does.
  static void push(std::string stored) {
    // Starts from the current record, so nothing but the list changes.
    Config2 c = Config2::get();
    c.trusted_devices = std::move(stored);
    Config2::set(std::move(c));
  }
  // Uses the same size limit as the store, so the text opens the way a stored list does.
  static std::string sealed(const std::string& json) {
    return encrypt_str_or_original(json, kMaxTrustedDevicesChars);
  }
  // The JSON text that the Config2 file holds, opened.
  static std::string json_on_disk() {
    // Reads the file again instead of asking Config2 or the list cache, so it shows what was
    // really stored.
    return decrypt_str_or_original(Config::load_<Config2>("2").trusted_devices).text;
  }
};

TEST(TrustedDeviceJsonTest, WrittenCompactInFieldOrder) {
  EXPECT_EQ(trusted_devices_to_json({}), "[]");
  // Covers the escapes and the number limits: a quote, a backslash, a line feed, the control byte
  // 1, a negative time and the largest 64-bit time. The accented letter stays as raw UTF-8.
  const Devices devices = {
      TrustedDevice{{0, 255}, -5, "1", "Desk \"A\"\\\n\x01", "mac\xC3\xA9"},
      TrustedDevice{{}, kMax, "", "", ""},
  };
  const std::string text =
      "[{\"hwid\":[0,255],\"time\":-5,\"id\":\"1\",\"name\":\"Desk \\\"A\\\"\\\\\\n\\u0001\","
      "\"platform\":\"mac\xC3\xA9\"},"
      "{\"hwid\":[],\"time\":9223372036854775807,\"id\":\"\",\"name\":\"\",\"platform\":\"\"}]";
  EXPECT_EQ(trusted_devices_to_json(devices), text);
  EXPECT_EQ(trusted_devices_from_json(text), devices);
}

// A list is accepted whole or refused whole. nullopt means refused, which differs from the empty
// list that "[]" gives.
TEST(TrustedDeviceJsonTest, ReadForms) {
  // 97 and 98 are the bytes of "ab", so the row with a text hwid must give this same device.
  const TrustedDevice ab{{97, 98}, 7, "i", "n", "p"};
  struct Case {
    std::string name, text;
    std::optional<Devices> devices;
  } cases[] = {
      {"empty", "[]", Devices{}},
      {"members in another order, unknown ones skipped",
       R"([{"platform":"p","x":{"y":[1]},"name":"n","id":"i","time":7,"hwid":[97,98]}])",
       Devices{ab}},
      {"array of five", R"([[[97,98],7,"i","n","p"]])", Devices{ab}},
      {"hwid as a string", R"([{"hwid":"ab","time":7,"id":"i","name":"n","platform":"p"}])",
       Devices{ab}},
      {"both forms in one list", R"([[[97,98],7,"i","n","p"],[[97,98],7,"i","n","p"]])",
       Devices{ab, ab}},
      {"array of four", R"([[[97,98],7,"i","n"]])", std::nullopt},
      {"array of six", R"([[[97,98],7,"i","n","p","q"]])", std::nullopt},
      {"a member missing", R"([{"hwid":[97],"time":7,"id":"i","name":"n"}])", std::nullopt},
      {"a member given twice",
       R"([{"hwid":[97],"time":7,"id":"i","name":"n","platform":"p","id":"j"}])", std::nullopt},
      {"a byte above 255", R"([{"hwid":[256],"time":7,"id":"i","name":"n","platform":"p"}])",
       std::nullopt},
      {"a fractional time", R"([{"hwid":[],"time":7.5,"id":"i","name":"n","platform":"p"}])",
       std::nullopt},
      {"a time past 64 bits",
       R"([{"hwid":[],"time":9223372036854775808,"id":"i","name":"n","platform":"p"}])",
       std::nullopt},
      {"a number for a text", R"([{"hwid":[],"time":7,"id":1,"name":"n","platform":"p"}])",
       std::nullopt},
      {"one bad element spoils the list",
       R"([[[97,98],7,"i","n","p"],{"hwid":[],"time":7,"id":"i"}])", std::nullopt},
      {"an object", R"({"hwid":[]})", std::nullopt},
      {"not JSON", "[{", std::nullopt},
  };
  // The array form needs exactly five values in the order hwid, time, id, name, platform. The
  // object form takes any order and skips unknown members, but a missing or repeated known one
  // refuses the list, even when the other elements are good.
  for (const Case& c : cases) EXPECT_EQ(trusted_devices_from_json(c.text), c.devices) << c.name;
}

TEST(TrustedDeviceExpiryTest, NinetyDaysToTheMillisecondWithoutOverflow) {
  // A device of exactly the maximum age is still valid; one millisecond more expires it. The
  // extreme rows rule out careless arithmetic: now minus kMin does not fit 64 bits, and neither
  // does kMax - kTrustedDeviceMaxAgeMs + 1 plus the maximum age. Times in the future do not
  // expire.
  struct Case {
    int64_t time, now;
    bool expired;
  } cases[] = {
      {kNow - kTrustedDeviceMaxAgeMs, kNow, false},
      {kNow - kTrustedDeviceMaxAgeMs - 1, kNow, true},
      {kNow, kNow, false},
      {kNow + 1'000'000, kNow, false},
      {kMax, kNow, false},
      {kMax - kTrustedDeviceMaxAgeMs + 1, kNow, false},
      {kMin, kNow, true},
      {kMin, 0, true},
      {-kTrustedDeviceMaxAgeMs, 0, false},
      {-kTrustedDeviceMaxAgeMs - 1, 0, true},
      {kMax, kMax / 1'000'000, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trusted_device_expired(device({}, c.time), c.now), c.expired)
        << c.time << " at " << c.now;
  }
}

TEST_F(TrustedDevicesTest, AStoreDropsExpiredEntriesAndKeepsTheRestInOrder) {
  const Devices kept = {device({1}, kNow - kTrustedDeviceMaxAgeMs), device({2}, kMax),
                        device({3}, kNow + 1)};
  // Expired entries stand between the kept ones, so a filter that changed the order would be
  // noticed.
  Config::set_trusted_devices({kept[0], device({9}, kNow - kTrustedDeviceMaxAgeMs - 1), kept[1],
                               device({8}, kMin), kept[2]});
  EXPECT_EQ(Config::get_trusted_devices(), kept);
  // One store for the set; the read before this found nothing expired and wrote nothing.
  EXPECT_EQ(stores("2"), 1u);
  EXPECT_EQ(json_on_disk(), trusted_devices_to_json(kept));
  // The stored text carries the prefix of a sealed value, so the list is not on disk as plain
  // JSON.
  EXPECT_TRUE(Config::load_<Config2>("2").trusted_devices.starts_with("00"));

  restart();  // read back from the file
  EXPECT_EQ(Config::get_trusted_devices(), kept);
  // The count starts again after the restart, and a first read that drops nothing does not write.
  EXPECT_EQ(stores("2"), 0u);
}

TEST_F(TrustedDevicesTest, EntriesThatExpiredSinceTheyWereStoredAreDroppedOnTheFirstRead) {
  Config::set_trusted_devices({device({1}, kNow), device({2}, kNow + 1000)});
  restart();
  // The first device is now one millisecond over the limit. The second is 1000 ms younger, so it
  // has 999 ms left.
  use_clock(kNow + kTrustedDeviceMaxAgeMs + 1);
  EXPECT_EQ(Config::get_trusted_devices(), Devices{device({2}, kNow + 1000)});
  // The read itself wrote the shortened list.
  EXPECT_EQ(stores("2"), 1u);

  restart();
  use_clock(kNow + 2 * kTrustedDeviceMaxAgeMs);
  EXPECT_EQ(Config::get_trusted_devices(), Devices{});
  EXPECT_EQ(json_on_disk(), "[]");
  EXPECT_EQ(stores("2"), 1u);
  // Nothing is left to expire: the cached empty list is not stored again.
  EXPECT_EQ(Config::get_trusted_devices(), Devices{});
  EXPECT_EQ(stores("2"), 1u);
}

TEST_F(TrustedDevicesTest, AClockBeforeTheEpochCountsAsTheEpoch) {
  g_now_ms = -kTrustedDeviceMaxAgeMs * 5;
  // The fake clock stands far before 1970, yet the time reported is 0. Against 0 the first device
  // has exactly the maximum age and stays, while kMin is expired.
  EXPECT_EQ(zul_common::config::now_ms(), 0);
  Config::set_trusted_devices({device({1}, -kTrustedDeviceMaxAgeMs), device({2}, kMin)});
  EXPECT_EQ(Config::get_trusted_devices(), Devices{device({1}, -kTrustedDeviceMaxAgeMs)});
}

TEST_F(TrustedDevicesTest, TheEmptyListIsStoredSealed) {
  Config::set_trusted_devices({});
  EXPECT_EQ(json_on_disk(), "[]");
  EXPECT_EQ(stores("2"), 1u);
  EXPECT_EQ(Config::get_trusted_devices(), Devices{});
  EXPECT_EQ(Config::get_trusted_devices_json(), "[]");
  // Every store writes, even an unchanged list.
  Config::set_trusted_devices({});
  EXPECT_EQ(stores("2"), 2u);
}

TEST_F(TrustedDevicesTest, AListTooLargeIsRefused) {
  const Devices previous = {device({1})};
  Config::set_trusted_devices(previous);
  // The size of the JSON with an empty name. Each 'x' adds one byte and needs no escape, so a name
  // of length - base characters gives a text of exactly length bytes.
  const size_t base = trusted_devices_to_json({device({2}, kNow, "")}).size();
  // The size over the limit comes first, while the previous list is still stored and can be seen
  // to survive. The second size is the limit itself and must be accepted.
  for (size_t length : {size_t{1'048'577}, size_t{1'048'576}}) {
    const Devices large = {device({2}, kNow, std::string(length - base, 'x'))};
    ASSERT_EQ(trusted_devices_to_json(large).size(), length);
    const size_t before = stores("2");
    test_support::LogCapture logs;
    Config::set_trusted_devices(large);
    if (length > 1'048'576) {
      EXPECT_EQ(logs.messages(zul_common::log::Level::Error),
                std::vector<std::string>{"Trusted devices too large: 1048577"});
      EXPECT_EQ(Config::get_trusted_devices(), previous);
      // A refused list leaves the file alone as well as the list in memory.
      EXPECT_EQ(stores("2"), before);
    } else {
      EXPECT_EQ(logs.messages(zul_common::log::Level::Error), std::vector<std::string>{});
      EXPECT_EQ(Config::get_trusted_devices(), large);
      EXPECT_EQ(stores("2"), before + 1);
    }
  }
}

TEST_F(TrustedDevicesTest, RemovalByHardwareId) {
  Config::set_trusted_devices(
      {device({1}, kNow, "a"), device({2}), device({1}, kNow, "b"), device({1, 0})});
  // Removes both devices with id {1} and ignores {7}, which matches none. {1, 0} stays because the
  // whole id is compared, not its beginning.
  Config::remove_trusted_devices({{1}, {7}});
  EXPECT_EQ(Config::get_trusted_devices(), (Devices{device({2}), device({1, 0})}));
  EXPECT_EQ(stores("2"), 2u);
  Config::remove_trusted_devices({{9}});
  EXPECT_EQ(Config::get_trusted_devices(), (Devices{device({2}), device({1, 0})}));
  // A removal that matches nothing still writes the list.
  EXPECT_EQ(stores("2"), 3u);
  EXPECT_EQ(json_on_disk(), trusted_devices_to_json({device({2}), device({1, 0})}));
}

// A list that arrives with a configuration push replaces the cached one, so the next store
// keeps the pushed list instead of writing the old one back.
TEST_F(TrustedDevicesTest, APushedListReplacesALoadedCache) {
  // Fills the cache, without which the push would have nothing old to replace.
  Config::set_trusted_devices({device({1})});
  const Devices pushed = {device({2})};
  push(sealed(trusted_devices_to_json(pushed)));
  EXPECT_EQ(Config::get_trusted_devices(), pushed);
  // Removes nothing but forces a store, which would write the old list back if the cache had
  // outlived the push.
  Config::remove_trusted_devices({});
  EXPECT_EQ(json_on_disk(), trusted_devices_to_json(pushed));
}

// Entries held in the cache expire too: every read filters them, and the rest is stored.
TEST_F(TrustedDevicesTest, CachedEntriesExpireWhileTheProcessRuns) {
  Config::set_trusted_devices({device({1}, kNow), device({2}, kNow + 1000)});
  EXPECT_EQ(Config::get_trusted_devices().size(), 2u);
  const size_t before = stores("2");
  // Device 1 is now one millisecond too old; device 2 has 999 ms left.
  use_clock(kNow + kTrustedDeviceMaxAgeMs + 1);
  EXPECT_EQ(Config::get_trusted_devices(), Devices{device({2}, kNow + 1000)});
  EXPECT_EQ(stores("2"), before + 1);
  EXPECT_EQ(json_on_disk(), trusted_devices_to_json({device({2}, kNow + 1000)}));
  // Device 2 has exactly the maximum age here, so the JSON getter still lists it. One millisecond
  // later it is gone.
  use_clock(kNow + kTrustedDeviceMaxAgeMs + 1000);
  EXPECT_EQ(Config::get_trusted_devices_json(),
            trusted_devices_to_json({device({2}, kNow + 1000)}));
  use_clock(kNow + kTrustedDeviceMaxAgeMs + 1001);
  EXPECT_EQ(Config::get_trusted_devices_json(), "[]");
  // Two writes in all, one for each read that dropped an entry; the read at the exact limit added
  // none.
  EXPECT_EQ(stores("2"), before + 2);
}

TEST_F(TrustedDevicesTest, AStoredTextThatOpensToNoListReadsEmptyAndIsCached) {
  // This text opens correctly, but its one element lacks four members, so the parser refuses the
  // list.
  push(sealed("[{\"hwid\":[1]}]"));
  const size_t before = stores("2");
  EXPECT_EQ(Config::get_trusted_devices(), Devices{});
  EXPECT_EQ(stores("2"), before);  // left until the next store
  // A push replaces the cached list.
  push(sealed(trusted_devices_to_json({device({2})})));
  EXPECT_EQ(Config::get_trusted_devices(), Devices{device({2})});
}

TEST_F(TrustedDevicesTest, AStoredTextThatDoesNotOpenReadsEmptyAndIsNotCached) {
  const std::string list = trusted_devices_to_json({device({2})});
  for (const std::string& stored :
       {config_test::sealed_text("another machine", list), list, std::string()}) {
    // Clears what the previous round left in the cache, so each stored text meets a first read.
    restart();
    push(stored);
    const size_t before = stores("2");
    EXPECT_EQ(Config::get_trusted_devices(), Devices{}) << stored;
    EXPECT_EQ(Config::get_trusted_devices_json(), "[]") << stored;
    EXPECT_EQ(stores("2"), before) << stored;
    // The unreadable text stays in the record; reading it as empty does not overwrite it.
    EXPECT_EQ(Config2::get().trusted_devices, stored);
    push(sealed(list));
    // A readable list pushed later is picked up, so the earlier failure did not stick.
    EXPECT_EQ(Config::get_trusted_devices(), Devices{device({2})}) << stored;
  }
}

TEST_F(TrustedDevicesTest, PasswordChangesAndListUpdatesFromManyThreads) {
  Config::set_trusted_devices({device({1}), device({2})});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // The number is captured by value, because the loop changes t while the threads run.
    threads.emplace_back([t] {
      for (int i = 0; i < 20; ++i) {
        switch (t) {
          case 0:
            EXPECT_TRUE(Config::set_permanent_password("pw" + std::to_string(i)));
            break;
          case 1:
            Config::remove_trusted_devices({{2}});
            break;
          case 2:
            Config::get_trusted_devices();
            break;
          default:
            Config::set_trusted_devices({device({3})});
            break;
        }
      }
    });
  }
  // The checks below need a settled state, so the threads finish first.
  for (std::thread& th : threads) th.join();
  // A password change empties the trusted list. Whatever order the threads ran in, and even if
  // device 3 was stored last, this call makes the result certain.
  Config::set_permanent_password("last");
  EXPECT_EQ(Config::get_trusted_devices(), Devices{});
  EXPECT_EQ(json_on_disk(), "[]");
}

}  // namespace

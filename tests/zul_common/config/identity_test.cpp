// Device identity: how ids are made, the id and key-confirmation setters, and the key pair
// with its cache and its store thread.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/settings.h"
#include "libs/zul_common/src/machine_uid.h"
#include "libs/zul_common/src/password_security.h"
#include "tests/support/held_writes.h"
#include "tests/support/log_capture.h"
#include "tests/support/watchdog.h"
#include "tests/zul_common/config/store_fixture.h"

namespace {

using config_test::Bytes;
using config_test::default_auto_id;
using config_test::sealed_text;
using zul_common::HardwareAddress;
using zul_common::config::BUILTIN_SETTINGS;
using zul_common::config::CONFIG;
using zul_common::config::Config;
using zul_common::config::CONFIG2;
using zul_common::config::KEY_PAIR;
using zul_common::config::KeyPair;
using zul_common::log::Level;

class IdentityTest : public config_test::StoreTest {
 protected:
  // A Config file with a readable id, so that loading CONFIG writes nothing.
  void write_config_with_id(const std::string& id) {
    test_support::write_file(config_file(""),
                             "enc_id = '" + sealed_text(machine_.machine_id, id) + "'\n");
  }
  Config on_disk() { return Config::load_<Config>(""); }
};

TEST_F(IdentityTest, TheAutomaticIdIsTheDecimalOfTheLastFourBytes) {
  struct Case {
    HardwareAddress mac;
    uint32_t id;
  } cases[] = {
      {{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}, 0x02334455},
      {{0xFF, 0xFF, 0xE2, 0x33, 0x44, 0x55}, 0x02334455},  // top three bits of m2 dropped
      {{0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF}, 0x1FFFFFFF},
      {{0x00, 0x00, 0x00, 0x00, 0x00, 0x07}, 7},  // no leading zeros
  };
  for (const Case& c : cases) {
    machine_.mac = c.mac;
    EXPECT_EQ(Config::get_auto_id(), std::to_string(c.id));
  }
  machine_.mac.reset();
  EXPECT_EQ(Config::get_auto_id(), std::nullopt);
}

TEST_F(IdentityTest, TheHostNameIsTheIdOnlyWhenTheSwitchIsExactlyY) {
  machine_.host_name = "my  test host";
  struct Case {
    std::optional<std::string> value;
    std::string id;
  } cases[] = {
      {"Y", "my--test-host"},
      {"y", default_auto_id()},
      {"", default_auto_id()},
      {std::nullopt, default_auto_id()},
  };
  for (const Case& c : cases) {
    BUILTIN_SETTINGS().write()->clear();
    if (c.value) BUILTIN_SETTINGS().write()->emplace("allow-hostname-as-id", *c.value);
    EXPECT_EQ(Config::gen_id(), c.id) << c.value.value_or("(absent)");
  }
}

TEST_F(IdentityTest, AnUnreadableHostNameFallsBackToTheAutomaticId) {
  BUILTIN_SETTINGS().write()->emplace("allow-hostname-as-id", "Y");
  machine_.host_name.reset();
  test_support::LogCapture logs;
  EXPECT_EQ(Config::gen_id(), default_auto_id());
  EXPECT_EQ(
      logs.messages(Level::Warn),
      std::vector<std::string>({"Failed to get hostname, \"no host name\", fallback to auto id"}));
  EXPECT_EQ(logs.records().front().target, "zul_common::config");
}

// The id is the public identity, so the log names it.
TEST_F(IdentityTest, GeneratedIdsAreShownInTheLog) {
  test_support::LogCapture logs;
  ASSERT_EQ(Config::get_auto_id(), default_auto_id());
  EXPECT_EQ(logs.messages(Level::Info),
            std::vector<std::string>({"Generated id " + default_auto_id()}));
}

TEST_F(IdentityTest, GetIdMakesAndStoresAMissingId) {
  machine_.mac.reset();
  EXPECT_EQ(Config::get_id(), "");  // and the first load could not make one either
  EXPECT_EQ(stores(""), 0u);
  EXPECT_EQ(Config::get_id(), "");

  machine_.mac = HardwareAddress{0, 0, 0, 0, 0, 42};
  EXPECT_EQ(Config::get_id(), "42");
  EXPECT_EQ(stores(""), 1u);
  EXPECT_EQ(zul_common::password_security::decrypt_str_or_original(on_disk().enc_id).text, "42");
  EXPECT_EQ(Config::get_id(), "42");
  EXPECT_EQ(stores(""), 1u);
}

TEST_F(IdentityTest, SettersWriteOnlyARealChange) {
  write_config_with_id("100");
  Config::set_id("100");
  Config::set_key_confirmed(false);
  EXPECT_EQ(stores(""), 0u);

  Config::set_id("200");
  EXPECT_EQ(stores(""), 1u);
  EXPECT_EQ(Config::get_id(), "200");

  CONFIG().write()->keys_confirmed = {{"k", true}};
  Config::set_key_confirmed(true);
  EXPECT_TRUE(Config::get_key_confirmed());
  EXPECT_EQ(stores(""), 2u);
  Config::set_key_confirmed(true);
  EXPECT_EQ(stores(""), 2u);
  EXPECT_EQ(on_disk().keys_confirmed, (std::map<std::string, bool>{{"k", true}}));

  Config::set_key_confirmed(false);
  EXPECT_EQ(stores(""), 3u);
  EXPECT_TRUE(Config::get().keys_confirmed.empty());
  EXPECT_TRUE(on_disk().keys_confirmed.empty());
}

TEST_F(IdentityTest, AKeyPairInTheFileIsUsedAndCached) {
  const KeyPair pair{Bytes(64, 5), Bytes(32, 6)};
  write_key_pair_file(pair);
  EXPECT_EQ(Config::get_key_pair(), pair);
  std::filesystem::remove(config_file(""));
  EXPECT_EQ(Config::get_key_pair(), pair);
  EXPECT_EQ(*KEY_PAIR().lock(), pair);
}

TEST_F(IdentityTest, AKeyPairOfAnyLengthIsTakenAsItIs) {
  const KeyPair pair{Bytes(3, 5), Bytes()};
  write_key_pair_file(pair);
  EXPECT_EQ(Config::get_key_pair(), pair);
}

TEST_F(IdentityTest, ConcurrentFirstCallersShareOneNewKeyPair) {
  write_config_with_id("300");
  test_support::LogCapture logs;
  std::vector<std::future<KeyPair>> calls;
  for (int i = 0; i < 8; ++i) calls.push_back(std::async(std::launch::async, Config::get_key_pair));
  std::vector<KeyPair> pairs;
  for (auto& c : calls) pairs.push_back(c.get());
  for (const KeyPair& p : pairs) EXPECT_EQ(p, pairs.front());
  EXPECT_EQ(pairs.front().first.size(), 64u);
  EXPECT_EQ(pairs.front().second.size(), 32u);
  // libsodium's layout: the seed, then the public key.
  EXPECT_TRUE(std::equal(pairs.front().second.begin(), pairs.front().second.end(),
                         pairs.front().first.begin() + 32));
  EXPECT_EQ(logs.messages(Level::Info),
            std::vector<std::string>({"Generated new keypair for id: "}));

  // The store thread puts it into CONFIG and the file without being waited for.
  ASSERT_TRUE(config_test::eventually([&] { return on_disk().key_pair == pairs.front(); }));
  zul_common::process_state::wait_for_detached_work();
  EXPECT_EQ(Config::get().key_pair, pairs.front());
  EXPECT_EQ(stores(""), 1u);
}

// A record handed out must hold the pair that seals the secrets even before the pair's own
// store thread has run; whichever of the two comes first, the file is written once.
TEST_F(IdentityTest, AMadeKeyPairIsHeldByConfigAtOnceAndStoredOnce) {
  write_config_with_id("300");
  EXPECT_FALSE(Config::hold_key_pair_in_use());
  EXPECT_FALSE(KEY_PAIR().lock()->has_value()) << "a key pair was made";
  const KeyPair pair = Config::get_key_pair();
  Config::hold_key_pair_in_use();
  EXPECT_EQ(Config::get().key_pair, pair);
  zul_common::process_state::wait_for_detached_work();
  EXPECT_EQ(on_disk().key_pair, pair);
  EXPECT_EQ(stores(""), 1u);
  EXPECT_FALSE(Config::hold_key_pair_in_use());
}

// The key pair's store thread lets go of CONFIG before it waits for the disk: while its write
// is held, CONFIG can be read, and the pair is on disk once the write goes on.
TEST_F(IdentityTest, ConfigCanBeReadWhileTheMadeKeyPairIsWritten) {
  write_config_with_id("300");
  (void)Config::get();
  test_support::HeldWrites held;
  const KeyPair pair = Config::get_key_pair();
  ASSERT_TRUE(held.wait_held()) << "waited for the key pair's store to reach the file";
  auto read = std::async(std::launch::async, [] { return Config::get().key_pair; });
  ASSERT_EQ(read.wait_for(std::chrono::seconds(4)), std::future_status::ready)
      << "reading CONFIG waited for the key pair's file write";
  EXPECT_EQ(read.get(), pair);
  held.release();
  test_support::finish_detached_work("the key pair's store thread");
  EXPECT_EQ(on_disk().key_pair, pair);
  EXPECT_EQ(stores(""), 1u);
}

TEST_F(IdentityTest, ThePlainIdOfAnOlderFileIsShownWithTheNewKeyPair) {
  test_support::write_file(config_file(""), "id = '777'\n");
  test_support::LogCapture logs;
  Config::get_key_pair();
  EXPECT_EQ(logs.messages(Level::Info),
            std::vector<std::string>({"Generated new keypair for id: 777"}));
}

// The first uses of CONFIG, CONFIG2 and the key pair from many threads at once, with files
// that make every initialiser decrypt and store and, without a machine id, reach the key
// pair: none of it may wait on itself.
class FirstUseTest : public IdentityTest, public testing::WithParamInterface<bool> {};

TEST_P(FirstUseTest, ConcurrentFirstUsesFinish) {
  const bool machine_id_readable = GetParam();
  if (!machine_id_readable) machine_.always_fail();
  test_support::write_file(config_file(""), "id = '12345'\npassword = 'plain'\n");
  test_support::write_file(config_file("2"), "unlock_pin = '2468'\n[socks]\npassword = 'pw'\n");

  std::vector<std::future<void>> uses;
  for (int i = 0; i < 12; ++i) {
    uses.push_back(std::async(std::launch::async, [i] {
      switch (i % 4) {
        case 0:
          (void)CONFIG().read()->id;
          break;
        case 1:
          (void)CONFIG2().read()->unlock_pin;
          break;
        case 2:
          Config::get_key_pair();
          break;
        default:
          zul_common::get_uuid();
      }
    }));
  }
  for (auto& u : uses) {
    if (u.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
      ADD_FAILURE() << "a first use did not finish";
      std::_Exit(1);  // threads that wait on each other cannot be ended otherwise
    }
  }
  zul_common::process_state::wait_for_detached_work();
  EXPECT_EQ(Config::get().id, "12345");
  EXPECT_EQ(Config::get().password, "plain");
  EXPECT_EQ(zul_common::config::Config2::get().unlock_pin, "2468");
  EXPECT_EQ(Config::get().key_pair, Config::get_key_pair());
  EXPECT_EQ(on_disk().key_pair, Config::get_key_pair());
}

INSTANTIATE_TEST_SUITE_P(MachineId, FirstUseTest, testing::Bool(),
                         [](const auto& info) { return info.param ? "Readable" : "Unreadable"; });

}  // namespace

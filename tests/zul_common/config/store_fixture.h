// The fixture of the configuration-store tests: a fresh process state, a temporary HOME and
// a stand-in machine whose identity each test can change before first use.
#pragma once

#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "libs/zul_common/src/base64.h"
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/file_io.h"
#include "libs/zul_common/src/machine_uid.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/sodium_init.h"
#include "tests/support/fixture.h"

namespace config_test {

using Bytes = std::vector<uint8_t>;

// What the stand-in machine reports. Set fields before the first use of the store.
struct FakeMachine {
  std::string machine_id = "6a1b0c9d2e8f4a7b9c3d5e1f0a2b4c6d";
  std::atomic<int> failing_reads{0};  // this many machine-id reads fail first
  std::atomic<int> reads{0};
  std::optional<std::string> host_name = "test host";  // nullopt: the lookup fails
  std::optional<zul_common::HardwareAddress> mac =
      zul_common::HardwareAddress{0x00, 0x11, 0x22, 0x33, 0x44, 0x55};
  std::optional<std::string> user = "tester";

  void always_fail() { failing_reads = INT_MAX; }
};

inline constexpr std::string_view kMachineIdError = "no machine id here";

class StoreTest : public test_support::FreshProcessTest {
 protected:
  void SetUp() override {
    FreshProcessTest::SetUp();
    install_machine();
  }

  void install_machine() {
    FakeMachine* m = &machine_;
    zul_common::testing::install_machine_identity(zul_common::MachineIdentity{
        [m]() -> zul_common::Result<std::string> {
          ++m->reads;
          int left = m->failing_reads.load();
          while (left > 0 && !m->failing_reads.compare_exchange_weak(left, left - 1)) {
          }
          if (left > 0) return zul_common::Error::msg(std::string(kMachineIdError));
          return m->machine_id;
        },
        [m]() -> zul_common::Result<std::string> {
          if (!m->host_name) return zul_common::Error::msg("no host name");
          return *m->host_name;
        },
        [m] { return m->mac; },
        [m] { return m->user; },
    });
  }

  // As if the process started again: every process-wide value made anew, files kept.
  void restart() {
    zul_common::process_state::reset_all();
    install_machine();
  }

  std::filesystem::path config_file(std::string_view suffix) const {
    return zul_common::config::Config::file_(suffix);
  }

  // A Config file that holds only `pair`, so no key pair gets made.
  static void write_key_pair_file(const zul_common::config::KeyPair& pair) {
    zul_common::config::Config stored;
    stored.key_pair = pair;
    zul_common::config::write_config_file(stored, "");
  }

  static size_t stores(std::string_view suffix) {
    return zul_common::config::testing::store_count(suffix);
  }

  FakeMachine machine_;
};

// The id of 00:11:22:33:44:55: the bytes 0x02, 0x33, 0x44, 0x55.
inline std::string default_auto_id() {
  return std::to_string(0x02334455u);
}

inline std::span<const uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// A box sealed by hand under the key made from `key_source`: versioned (0x01, nonce, MAC,
// ciphertext) or in the older layout (MAC, ciphertext, all-zero nonce).
inline Bytes seal_by_hand(std::span<const uint8_t> key_source, std::span<const uint8_t> plain,
                          bool versioned) {
  zul_common::init_sodium();
  unsigned char key[crypto_secretbox_KEYBYTES] = {};
  std::copy_n(key_source.begin(), std::min(key_source.size(), sizeof key), key);
  const size_t header = versioned ? 1 + crypto_secretbox_NONCEBYTES : 0;
  Bytes box(header + crypto_secretbox_MACBYTES + plain.size());
  unsigned char zero_nonce[crypto_secretbox_NONCEBYTES] = {};
  unsigned char* nonce = zero_nonce;
  if (versioned) {
    box[0] = 0x01;
    nonce = box.data() + 1;
    randombytes_buf(nonce, crypto_secretbox_NONCEBYTES);
  }
  EXPECT_EQ(crypto_secretbox_easy(box.data() + header, plain.data(), plain.size(), nonce, key), 0);
  return box;
}

inline std::string tagged(std::string_view tag, std::span<const uint8_t> box) {
  return std::string(tag) + zul_common::base64::encode(box);
}

// The "00" text of `plain` sealed under the key made from `key_source`.
inline std::string sealed_text(std::string_view key_source, std::string_view plain,
                               bool versioned = true) {
  return tagged("00", seal_by_hand(bytes_of(key_source), bytes_of(plain), versioned));
}

// Waits, bounded, until `done` holds.
inline bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 500; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

}  // namespace config_test

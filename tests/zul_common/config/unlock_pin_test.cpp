// The unlock PIN: its built-in switch, and that only a changed PIN is sealed anew.
#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/settings.h"
#include "libs/zul_common/src/password_security.h"
#include "tests/zul_common/config/store_fixture.h"

namespace {

using zul_common::config::BUILTIN_SETTINGS;
using zul_common::config::Config;
using zul_common::config::Config2;
using zul_common::config::Socks5Server;
using zul_common::password_security::decrypt_str_or_original;

class UnlockPinTest : public config_test::StoreTest {
 protected:
  static Config2 on_disk() { return Config::load_<Config2>("2"); }
  static void disable(std::string value) {
    BUILTIN_SETTINGS().write()->insert_or_assign("disable-unlock-pin", std::move(value));
  }
};

TEST_F(UnlockPinTest, TheSwitchHidesAndIgnoresThePin) {
  Config::set_unlock_pin("2468");
  const Config2 before = on_disk();
  disable("Y");
  EXPECT_EQ(Config::get_unlock_pin(), "");
  Config::set_unlock_pin("1357");
  EXPECT_EQ(Config2::get().unlock_pin, "2468");
  EXPECT_EQ(on_disk(), before);
  EXPECT_EQ(stores("2"), 1u);
  for (std::string off : {"y", "N", ""}) {
    disable(off);
    EXPECT_EQ(Config::get_unlock_pin(), "2468") << off;
  }
}

TEST_F(UnlockPinTest, OnlyANewPinIsSealedAnew) {
  Config2 c;
  c.unlock_pin = "1111";
  c.socks = Socks5Server{"p:1", "u", "proxy pw"};
  Config2::set(c);
  const Config2 first = on_disk();
  const size_t before = stores("2");

  Config::set_unlock_pin("1111");
  EXPECT_EQ(stores("2"), before);

  Config::set_unlock_pin("2222");
  EXPECT_EQ(stores("2"), before + 1);
  const Config2 second = on_disk();
  EXPECT_NE(second.unlock_pin, first.unlock_pin);
  EXPECT_EQ(decrypt_str_or_original(second.unlock_pin).text, "2222");
  EXPECT_EQ(second.socks->password, first.socks->password);
  EXPECT_EQ(Config::get_unlock_pin(), "2222");

  Config::set_unlock_pin("");
  EXPECT_EQ(on_disk().unlock_pin, "");
  EXPECT_EQ(Config::get_unlock_pin(), "");
  EXPECT_EQ(on_disk().socks->password, first.socks->password);
}

}  // namespace

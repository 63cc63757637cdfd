// Local options with their punch defaults, and the option snapshot of the user-interface
// layer.
#include "src/ui_interface/ui_interface.h"

#include <gtest/gtest.h>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/file_io.h"
#include "libs/zul_common/src/config/local_config.h"
#include "libs/zul_common/src/config/network_state.h"
#include "libs/zul_common/src/config/settings.h"
#include "libs/zul_common/src/process_state.h"
#include "src/common/common.h"
#include "tests/support/fixture.h"

namespace libkorvel::ui_interface {
namespace {

using zul_common::config::Config;
using zul_common::config::DEFAULT_LOCAL_SETTINGS;
using zul_common::config::EXE_RENDEZVOUS_SERVER;
using zul_common::config::LocalConfig;

class UiInterfaceTest : public test_support::FreshProcessTest {};

TEST_F(UiInterfaceTest, PunchOptionsDefaultToOffForAPrivateServer) {
  const std::string domain = ZUL_PUBLIC_SERVER_DOMAIN;
  const std::string public_server = "wss://rs." + domain + "/ws";
  struct Case {
    std::string name, key, server, stored, expected;
  } cases[] = {
      {"private server", "enable-udp-punch", "10.1.2.3", "", "N"},
      {"private server, IPv6", "enable-ipv6-punch", "10.1.2.3", "", "N"},
      {"public server", "enable-udp-punch", public_server, "", ""},
      {"stored", "enable-udp-punch", "10.1.2.3", "Y", "Y"},
      {"stored off", "enable-ipv6-punch", public_server, "N", "N"},
      {"another option", "enable-udp", "10.1.2.3", "", ""},
      // The built-in server is read with its port, which the public test does not accept.
      {"built-in server", "enable-udp-punch", "", "", "N"},
  };
  for (const Case& c : cases) {
    // Clears process-wide state left by the previous case before this case's server is put in
    // place.
    zul_common::process_state::reset_all();
    *EXE_RENDEZVOUS_SERVER().write() = c.server;
    set_local_option(c.key, c.stored);  // the empty text removes what an earlier case stored
    EXPECT_EQ(common::get_local_option(c.key), c.expected) << c.name;
    // Unqualified, this is the function of ui_interface; both layers must give the same value.
    EXPECT_EQ(get_local_option(c.key), c.expected) << c.name;
  }
}

TEST_F(UiInterfaceTest, APresetPunchValueIsRead) {
  *EXE_RENDEZVOUS_SERVER().write() = "10.1.2.3";
  // Nothing is stored by the user here. Without this preset the private server would give "N", as
  // in the table above, so "Y" shows that the preset comes before that default.
  DEFAULT_LOCAL_SETTINGS().write()->insert_or_assign("enable-udp-punch", "Y");
  EXPECT_EQ(get_local_option("enable-udp-punch"), "Y");
}

TEST_F(UiInterfaceTest, SetLocalOptionStoresInTheLocalFile) {
  set_local_option("some-local", "v");
  EXPECT_EQ(LocalConfig::get_option("some-local"), "v");
  // Loads the "_local" configuration anew, so the check does not rest on LocalConfig::get_option
  // alone.
  EXPECT_EQ(Config::load_<LocalConfig>("_local").options.at("some-local"), "v");
  set_local_option("some-local", "");
  EXPECT_EQ(get_local_option("some-local"), "");
}

TEST_F(UiInterfaceTest, OptionsAreTheFirstSnapshot) {
  Config::set_option("snap", "1");
  // This first read fixes the snapshot, so "snap" has to be set before it. Later writes reach
  // Config, where "snap" becomes "2", but get_option keeps answering "1", and "later" reads as
  // empty because it was absent at that moment.
  EXPECT_EQ(get_option("snap"), "1");
  Config::set_option("snap", "2");
  Config::set_option("later", "x");
  EXPECT_EQ(get_option("snap"), "1");
  EXPECT_EQ(get_option("later"), "");
  EXPECT_EQ(Config::get_option("snap"), "2");
}

}  // namespace
}  // namespace libkorvel::ui_interface

/*
 * Passes local options straight through to the shared configuration, but answers get_option from a
 * copy of the general options held in memory. A value written with set_local_option therefore does
 * not reach that copy.
 */
#include "src/ui_interface/ui_interface.h"

#include <map>
#include <memory>
#include <utility>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/process_state.h"
#include "libs/zul_common/src/sync.h"
#include "src/common/common.h"

namespace libkorvel::ui_interface {

namespace {

using OptionMap = std::map<std::string, std::string, std::less<>>;

// Rebuilt into a map with a transparent comparator, so that get_option can look up a string_view
// without making a string.
zul_common::Lazy<zul_common::Locked<OptionMap>> g_options([] {
  std::map<std::string, std::string> options = zul_common::config::Config::get_options();
  return std::make_unique<zul_common::Locked<OptionMap>>(OptionMap(options.begin(), options.end()));
});

// Dropping the copy makes the next get_option read the configuration again.
const bool g_registered =
    zul_common::process_state::register_reset("OPTIONS", [] { g_options.reset_for_test(); });

}  // namespace

std::string get_local_option(std::string key) {
  return common::get_local_option(key);
}

void set_local_option(std::string key, std::string value) {
  zul_common::config::LocalConfig::set_option(std::move(key), std::move(value));
}

std::string get_option(std::string_view key) {
  auto options = g_options->lock();
  auto it = options->find(key);
  return it == options->end() ? std::string() : it->second;
}

}  // namespace libkorvel::ui_interface

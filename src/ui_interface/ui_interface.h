// The option reads and writes of the user-interface layer that this service shares.
//
// Every function here is safe for concurrent use from any thread and never fails.
#pragma once

#include <string>
#include <string_view>

namespace libkorvel::ui_interface {

// The local option with the punch defaults of libkorvel::common::get_local_option.
std::string get_local_option(std::string key);

// Stores a local option (LocalConfig::set_option).
void set_local_option(std::string key, std::string value);

// The value under `key` in OPTIONS, or the empty text. OPTIONS is a copy of
// Config::get_options taken at the first call and never refreshed: later option changes are
// not seen here.
std::string get_option(std::string_view key);

}  // namespace libkorvel::ui_interface

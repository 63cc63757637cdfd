#include "libs/zul_common/src/config/toml_reader.h"

namespace zul_common::config {

Result<toml::table> parse_toml(std::string_view text) {
  // The library reports a parse error by exception or by result, depending on how it is
  // configured; either way only the fixed text is passed on.
#if TOML_EXCEPTIONS
  try {
    return toml::parse(text);
  } catch (const toml::parse_error&) {
    return Error::msg(std::string(kBadTomlData));
  }
#else
  toml::parse_result parsed = toml::parse(text);
  if (!parsed) return Error::msg(std::string(kBadTomlData));
  return std::move(parsed).table();
#endif
}

}  // namespace zul_common::config

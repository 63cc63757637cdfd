// The TOML loaders of the configuration records: whatever record a text gives, its stored text
// loads back to the same record (the fields kept out of the file aside) and renders to the same
// text again.
//
// Input: the bytes of one configuration file. The parser is the packaged toml++ shared library
// the service links, so its refusals are the service's.
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/toml_reader.h"
#include "libs/zul_common/src/config/toml_writer.h"
#include "libs/zul_common/src/text.h"

namespace {

namespace config = zul_common::config;

template <class R>
R as_stored(R record) {
  if constexpr (std::is_same_v<R, config::Config>) record.id.clear();
  return record;
}

template <class R>
void check_round_trip(const toml::table& table) {
  zul_common::Result<R> record = config::decode_toml<R>(table);
  if (!record) {
    FUZZ_CHECK(record.error().message() == config::kBadTomlData);
    return;
  }
  // Every text in the record came out of a TOML file, so it is valid UTF-8 and renders.
  zul_common::Result<std::string> text = config::render_toml(*record);
  FUZZ_CHECK(text.ok());
  zul_common::Result<toml::table> reparsed = config::parse_toml(*text);
  FUZZ_CHECK(reparsed.ok());
  zul_common::Result<R> again = config::decode_toml<R>(*reparsed);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == as_stored(*record));
  zul_common::Result<std::string> text_again = config::render_toml(*again);
  FUZZ_CHECK(text_again.ok());
  FUZZ_CHECK(*text_again == *text);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text = fuzz::text_of({data, size});
  // As the loader reads a file: UTF-8 only, one byte-order mark skipped.
  if (!zul_common::text::is_valid_utf8(text)) return 0;
  if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
  zul_common::Result<toml::table> table = config::parse_toml(text);
  if (!table) {
    FUZZ_CHECK(table.error().message() == config::kBadTomlData);
    return 0;
  }
  check_round_trip<config::Config>(*table);
  check_round_trip<config::Config2>(*table);
  check_round_trip<config::LocalConfig>(*table);
  return 0;
}

// The JSON form of the configuration records carried by the local protocol: Config and
// Config2 in the configuration-sync exchange, Socks5Server in the proxy messages and inside
// Config2.
//
// Written as objects of their fields in declared order; Config leaves "id" out while it is
// empty. Read forgivingly, the same wherever the record stands:
//   - the value must be an object or an array; anything else, null included, fails;
//   - object: keys in any order, unknown keys skipped, a field given twice fails, a field not
//     given keeps its default;
//   - array: the field values in declared order (Config's first element is the id); fewer
//     elements leave the rest at their defaults, more fail;
//   - a field value that does not fit its kind gives the field's default, except that a
//     container standing for a string, number or bool fails when read straight from the text
//     (Mode::Direct). A key pair or map whose contents do not fit gives its default in
//     either mode;
//   - Config2's "socks" is not forgiving: null (absent) or a record, anything else fails.
// Inside "keys_confirmed" and "options" a repeated key keeps the later value.
//
// These records hold secrets (key pair, salt, unlock PIN, proxy password); nothing may log
// them or their JSON form.
#pragma once

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/json/codec.h"

template <>
struct zul_common::json::Codec<zul_common::config::Socks5Server> {
  static void write(Writer& w, const zul_common::config::Socks5Server& v);
  static bool read(Value v, Mode mode, zul_common::config::Socks5Server& out);
};

template <>
struct zul_common::json::Codec<zul_common::config::Config> {
  static void write(Writer& w, const zul_common::config::Config& v);
  static bool read(Value v, Mode mode, zul_common::config::Config& out);
};

template <>
struct zul_common::json::Codec<zul_common::config::Config2> {
  static void write(Writer& w, const zul_common::config::Config2& v);
  static bool read(Value v, Mode mode, zul_common::config::Config2& out);
};

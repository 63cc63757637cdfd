/*
 * Converts three configuration records to and from JSON. Reading goes through read_lenient_record,
 * which takes an object or an array and leaves each field to ReadFieldLenient; writing emits the
 * fields as they are, apart from Config's empty id.
 */
#include "src/ipc/config_records.h"

#include <optional>
#include <string>
#include <type_traits>

namespace zul_common::json {

namespace {

using config::Config;
using config::Config2;
using config::Socks5Server;

// bool counts as arithmetic, so it is a scalar here too.
template <class M>
constexpr bool kScalar = std::is_same_v<M, std::string> || std::is_arithmetic_v<M>;

// A field value that does not fit gives the default, save a container for a scalar read
// straight from the text. The proxy setting inside Config2 is read strictly.
struct ReadFieldLenient {
  template <class M>
  bool operator()(Value v, Mode mode, M& out) const {
    if constexpr (std::is_same_v<M, std::optional<Socks5Server>>) {
      // The verdict is returned unchanged, so a malformed proxy fails the whole Config2 instead of
      // silently becoming "no proxy".
      return read_value(v, mode, out);
    } else {
      if (read_value(v, mode, out)) return true;
      if constexpr (kScalar<M>) {
        if (mode == Mode::Direct && (v.is_array() || v.is_object())) return false;
      }
      // A failed read may have left the field half filled, so it is reset to the empty value of
      // its type.
      out = M{};
      return true;
    }
  }
};

template <class T>
bool read_lenient_record(Value v, Mode mode, T& out) {
  // AtMost accepts short arrays, whose missing tail keeps its defaults.
  if (v.is_array()) return read_field_array(v, mode, out, ArrayLength::AtMost, ReadFieldLenient{});
  return read_fields(v, mode, out, MissingFields::KeepDefault, ReadFieldLenient{});
}

}  // namespace

void Codec<Socks5Server>::write(Writer& w, const Socks5Server& v) {
  write_record(w, v);
}
bool Codec<Socks5Server>::read(Value v, Mode mode, Socks5Server& out) {
  return read_lenient_record(v, mode, out);
}

void Codec<Config>::write(Writer& w, const Config& v) {
  w.begin_object();
  write_fields(w, v, [&](std::string_view name) { return name != "id" || !v.id.empty(); });
  w.end_object();
}
bool Codec<Config>::read(Value v, Mode mode, Config& out) {
  return read_lenient_record(v, mode, out);
}

void Codec<Config2>::write(Writer& w, const Config2& v) {
  write_record(w, v);
}
bool Codec<Config2>::read(Value v, Mode mode, Config2& out) {
  return read_lenient_record(v, mode, out);
}

}  // namespace zul_common::json

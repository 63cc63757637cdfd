// The whole message codec is instantiated here and nowhere else.
#include "src/ipc/data.h"

namespace zul_common::json {

// Encoding in this file ends here, except encode_sync_config_append, which spells out the same
// tagged form by hand; a change to that form has to be made in both places.
void Codec<libkorvel::ipc::Data>::write(Writer& w, const libkorvel::ipc::Data& v) {
  write_tagged<libkorvel::ipc::Data>(w, v);
}

bool Codec<libkorvel::ipc::Data>::read(Value v, Mode mode, libkorvel::ipc::Data& out) {
  return read_tagged<libkorvel::ipc::Data>(v, mode, out);
}

}  // namespace zul_common::json

namespace libkorvel::ipc {

// The indices are the protocol's and must never move.
static_assert(std::variant_size_v<Data::Variant> == 60);
// With the count fixed at 60, an alternative added before a checked place shifts its index and
// stops the build. The order between two checks, such as ClickTime at 4 and MouseMoveTime at 5,
// rests on the Variant list alone.
static_assert(data_index_of<data::Login>() == 0);
static_assert(data_index_of<data::Close>() == 7);
static_assert(data_index_of<data::Config>() == 10);
static_assert(data_index_of<data::Options>() == 11);
static_assert(data_index_of<data::Socks>() == 15);
static_assert(data_index_of<data::FS>() == 16);
static_assert(data_index_of<data::SyncConfig>() == 18);
static_assert(data_index_of<data::TestRendezvousServer>() == 21);
static_assert(data_index_of<data::DataPortableService>() == 31);
static_assert(data_index_of<data::SwitchSidesUuid>() == 33);
static_assert(data_index_of<data::CheckHwcodec>() == 48);
static_assert(data_index_of<data::HwCodecConfig>() == 51);
static_assert(data_index_of<data::SocksWs>() == 57);
static_assert(data_index_of<data::ControlPermissionsRemoteModify>() == 59);

std::string encode_data(const Data& d) {
  return zul_common::json::encode(d);
}

void encode_data_append(std::string& out, const Data& d) {
  zul_common::json::encode_append(out, d);
}

// Both records are read through references during the call, so they must stay alive and unchanged
// until it returns.
void encode_sync_config_append(std::string& out, const zul_common::config::Config& config,
                               const zul_common::config::Config2& config2) {
  // The tagged form of SyncConfig around a ConfigPair of references, which writes as the pair.
  const std::pair<const zul_common::config::Config&, const zul_common::config::Config2&> pair(
      config, config2);
  zul_common::json::Writer w(out);
  w.begin_object();
  w.key("t");
  // The tag comes from the type, so it cannot drift from the name the decoder matches.
  w.string(data::SyncConfig::variant_name);
  w.key("c");
  zul_common::json::write_value(w, pair);
  w.end_object();
}

// Makes the same call as JsonMessageCodec's decode, so text refused here is what
// ConnectionTmpl::next turns into an empty message.
zul_common::Result<Data> decode_data(std::string_view text) {
  return zul_common::json::decode<Data>(text);
}

}  // namespace libkorvel::ipc

/*
 * Turns FS requests into JSON and back through a single codec, whose tagged-form templates are
 * instantiated here and not by each user of the header.
 */
#include "src/ipc/fs_messages.h"

namespace zul_common::json {

void Codec<libkorvel::ipc::FS>::write(Writer& w, const libkorvel::ipc::FS& v) {
  write_tagged<libkorvel::ipc::FS>(w, v);
}

bool Codec<libkorvel::ipc::FS>::read(Value v, Mode mode, libkorvel::ipc::FS& out) {
  return read_tagged<libkorvel::ipc::FS>(v, mode, out);
}

}  // namespace zul_common::json

namespace libkorvel::ipc {

void FS::serialize(const FS& v, std::string& out) {
  zul_common::json::encode_append(out, v);
}

zul_common::Result<FS> FS::deserialize(zul_common::json::Value v, zul_common::json::Mode mode) {
  FS out;
  // On failure whatever was read into `out` is dropped, and the caller gets only the error.
  if (!zul_common::json::read_value(v, mode, out))
    return zul_common::Error::msg("not a file-system request");
  return out;
}

}  // namespace libkorvel::ipc

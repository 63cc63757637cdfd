// The local protocol's connection: ConnectionTmpl carrying Data messages, each frame one
// compact JSON text written and read by encode_data and decode_data.
#pragma once

#include <string>
#include <string_view>

#include "libs/zul_common/src/result.h"
#include "src/ipc/connection.h"
#include "src/ipc/data.h"

namespace libkorvel::ipc {

struct DataCodec {
  static void encode(const Data& message, std::string& out) { encode_data_append(out, message); }
  static Result<Data> decode(std::string_view text) { return decode_data(text); }
};

using Connection = ConnectionTmpl<Data, DataCodec>;

}  // namespace libkorvel::ipc

// The portable-service messages of the local protocol: the payload of the Data variant
// DataPortableService, an enumeration in the tagged form ({"t":"Ping"}).
//
// The alternatives live in the namespace portable_service, in declaration order. Its Mouse and
// Key are its own: Mouse is not the Data variant of that name, and Key holds bytes, not a
// quillo::Key. Mouse and Pointer hold one tuple each, carried as one array. This service only
// carries these messages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "libs/zul_common/src/json/codec.h"

namespace libkorvel::ipc {

namespace portable_service {
using zul_common::json::Newtype;
using zul_common::json::Unit;
using Bytes = std::vector<uint8_t>;
struct Ping : Unit<"Ping"> {};
struct Pong : Unit<"Pong"> {};
struct AuthToken : Newtype<"AuthToken", std::string> {};
struct AuthResult : Newtype<"AuthResult", bool> {};
struct ConnCount : Newtype<"ConnCount", std::optional<uint64_t>> {};
struct Mouse : Newtype<"Mouse", std::tuple<Bytes, int32_t, std::string, uint32_t, bool, bool>> {};
struct Pointer : Newtype<"Pointer", std::pair<Bytes, int32_t>> {};
struct Key : Newtype<"Key", Bytes> {};
struct RequestStart : Unit<"RequestStart"> {};
struct WillClose : Unit<"WillClose"> {};
struct CmShowElevation : Newtype<"CmShowElevation", bool> {};
using Variant = std::variant<Ping, Pong, AuthToken, AuthResult, ConnCount, Mouse, Pointer, Key,
                             RequestStart, WillClose, CmShowElevation>;
}  // namespace portable_service

struct DataPortableService : portable_service::Variant {
  using Variant = portable_service::Variant;
  using Variant::Variant;
};

}  // namespace libkorvel::ipc

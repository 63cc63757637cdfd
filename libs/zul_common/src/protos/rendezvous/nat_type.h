// The NAT classification of the rendezvous protocol. The configuration store keeps it as
// its signed 32-bit number (Config2::nat_type) and neither checks nor converts it.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace zul_common::rendezvous {

enum NatType : int32_t {
  UNKNOWN_NAT = 0,  // not determined
  ASYMMETRIC = 1,   // the server saw the same source port on both test connections
  SYMMETRIC = 2,    // it saw different ports, or servers are not reached directly
};

// The NatType of a stored or received code; none for a code without a name.
constexpr std::optional<NatType> nat_type_from_code(int32_t code) {
  if (code < UNKNOWN_NAT || code > SYMMETRIC) return std::nullopt;
  return static_cast<NatType>(code);
}

// The text form used in log lines: the name exactly as declared.
constexpr std::string_view nat_type_name(NatType type) {
  switch (type) {
    case UNKNOWN_NAT:
      return "UNKNOWN_NAT";
    case ASYMMETRIC:
      return "ASYMMETRIC";
    case SYMMETRIC:
      return "SYMMETRIC";
  }
  return "UNKNOWN_NAT";
}

}  // namespace zul_common::rendezvous

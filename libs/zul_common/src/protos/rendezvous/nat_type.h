// The NAT classification of the rendezvous protocol. The configuration store keeps it as
// its signed 32-bit number (Config2::nat_type) and neither checks nor converts it.
#pragma once

#include <cstdint>

namespace zul_common::rendezvous {

enum NatType : int32_t {
  UNKNOWN_NAT = 0,
  ASYMMETRIC = 1,
  SYMMETRIC = 2,
};

}  // namespace zul_common::rendezvous

// The rendezvous message codec: decode, encode, decode gives the same message and the same
// bytes. Where libprotobuf's generated code for the same messages is built (bench/
// rendezvous.proto), it is the reference: it reads the codec's encoding, and its own encoding
// of what it read decodes to the same message. (The frames themselves are not given to it: it
// merges repeated messages and matches end-group numbers, where the codec replaces and ends a
// skipped group at the next end-group tag.)
//
// Input: one frame's payload.
#include <string>

#include "fuzz/fuzz_check.h"
#include "libs/zul_common/src/protos/rendezvous/rendezvous.h"

#if ZUL_FUZZ_PROTOBUF_REFERENCE
#include "rendezvous.pb.h"
#endif

namespace rv = zul_common::rendezvous;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::span<const uint8_t> frame(data, size);
  zul_common::Result<rv::RendezvousMessage> message = rv::decode(frame);
  if (!message) {
    FUZZ_CHECK(message.error().kind() == zul_common::ErrorKind::InvalidData);
    return 0;
  }
  zul_common::Result<rv::Bytes> encoded = rv::encode(*message);
  FUZZ_CHECK(encoded.ok());
  FUZZ_CHECK(encoded->size() <= size);  // groups and repeats may be dropped, nothing is added
  zul_common::Result<rv::RendezvousMessage> again = rv::decode(*encoded);
  FUZZ_CHECK(again.ok());
  FUZZ_CHECK(*again == *message);
  zul_common::Result<rv::Bytes> encoded_again = rv::encode(*again);
  FUZZ_CHECK(encoded_again.ok());
  FUZZ_CHECK(*encoded_again == *encoded);

#if ZUL_FUZZ_PROTOBUF_REFERENCE
  rendezvous_bench::RendezvousMessage from_ours;
  FUZZ_CHECK(from_ours.ParseFromArray(encoded->data(), static_cast<int>(encoded->size())));
  std::string theirs;
  FUZZ_CHECK(from_ours.SerializeToString(&theirs));
  zul_common::Result<rv::RendezvousMessage> read_back = rv::decode(fuzz::bytes_of(theirs));
  FUZZ_CHECK(read_back.ok());
  FUZZ_CHECK(*read_back == *message);
#endif
  return 0;
}

// The rendezvous protocol: the messages exchanged with a rendezvous server, one
// RendezvousMessage per frame, in the Protocol Buffers wire format under proto3 rules.
//
// Messages are plain values. A field holding its default (0, false, empty) is not sent; a
// nested message field is an optional (absent, or present and sent even when empty); a oneof
// is an optional variant whose set member is sent whatever its value. Only field numbers
// travel: the names below say the kind and number of each field and nothing else. Fields a
// message does not declare are kept in its `unknown_fields` and written out again.
//
// The service builds only TestNatRequest and reads only TestNatResponse; every other member
// is carried by the same rules so that it can be received and sent back unchanged.
//
// Not safe for concurrent use: a message belongs to one task, and encoding stores recorded
// sizes inside it (see RecordedSize).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "libs/zul_common/src/protos/rendezvous/nat_type.h"
#include "libs/zul_common/src/protos/rendezvous/unknown_fields.h"
#include "libs/zul_common/src/result.h"

namespace zul_common::rendezvous {

// ---- Nested types ---------------------------------------------------------------------------

struct WrappedUint64 {
  uint64_t uint_1 = 0;
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const WrappedUint64&) const = default;
};

struct WrappedText {
  std::string text_1{};
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const WrappedText&) const = default;
};

struct TextPair {
  std::string text_1{};
  std::string text_2{};
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const TextPair&) const = default;
};

// ---- Members of the union, by field number --------------------------------------------------

struct Member6 {  // 6
  std::string text_1{};
  int32_t int_2 = 0;
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const Member6&) const = default;
};

struct Member7 {  // 7; there is no field 1
  bool flag_2 = false;
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const Member7&) const = default;
};

struct PunchHoleRequest {  // 8
  std::string text_1{};
  int32_t int_2 = 0;
  std::string text_3{};
  int32_t int_4 = 0;
  std::string text_5{};
  std::string text_6{};
  int32_t int_7 = 0;
  bool flag_8 = false;
  int32_t int_9 = 0;
  Bytes bytes_10{};
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const PunchHoleRequest&) const = default;
};

struct PunchHole {  // 9
  Bytes bytes_1{};
  std::string text_2{};
  int32_t int_3 = 0;
  int32_t int_4 = 0;
  bool flag_5 = false;
  int32_t int_6 = 0;
  Bytes bytes_7{};
  std::optional<WrappedUint64> wrapped_uint_8{};
  std::optional<WrappedText> wrapped_text_9{};
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const PunchHole&) const = default;
};

struct PunchHoleSent {  // 10
  Bytes bytes_1{};
  std::string text_2{};
  std::string text_3{};
  int32_t int_4 = 0;
  std::string text_5{};
  int32_t int_6 = 0;
  Bytes bytes_7{};
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const PunchHoleSent&) const = default;
};

namespace punch_hole_response {
struct Code5 {  // 5, an enumeration code held as read
  int32_t value = 0;
  bool operator==(const Code5&) const = default;
};
struct Flag6 {  // 6
  bool value = false;
  bool operator==(const Flag6&) const = default;
};
using Choice = std::variant<Code5, Flag6>;
}  // namespace punch_hole_response

// The choice is written after field 11, not in field-number order.
struct PunchHoleResponse {  // 11
  Bytes bytes_1{};
  Bytes bytes_2{};
  int32_t int_3 = 0;
  std::string text_4{};
  std::string text_7{};
  int32_t int_8 = 0;
  bool flag_9 = false;
  int32_t int_10 = 0;
  Bytes bytes_11{};
  std::optional<punch_hole_response::Choice> choice{};  // 5 or 6
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const PunchHoleResponse&) const = default;
};

struct FetchLocalAddr {  // 12
  Bytes bytes_1{};
  std::string text_2{};
  Bytes bytes_3{};
  std::optional<WrappedUint64> wrapped_uint_4{};
  std::optional<WrappedText> wrapped_text_5{};
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const FetchLocalAddr&) const = default;
};

struct LocalAddr {  // 13
  Bytes bytes_1{};
  Bytes bytes_2{};
  std::string text_3{};
  std::string text_4{};
  std::string text_5{};
  Bytes bytes_6{};
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const LocalAddr&) const = default;
};

// Member 14, and field 2 of TestNatResponse: the serial and server list the server hands out.
struct ConfigUpdate {
  int32_t serial = 0;
  std::vector<std::string> rendezvous_servers{};
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const ConfigUpdate&) const = default;
};

struct RegisterPk {  // 15
  std::string text_1{};
  Bytes bytes_2{};
  Bytes bytes_3{};
  std::string text_4{};
  bool flag_5 = false;
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const RegisterPk&) const = default;
};

struct Member16 {      // 16
  int32_t code_1 = 0;  // an enumeration code held as read
  int32_t int_2 = 0;
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const Member16&) const = default;
};

struct Member17 {  // 17
  std::string text_1{};
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const Member17&) const = default;
};

struct RequestRelay {  // 18
  std::string text_1{};
  std::string text_2{};
  Bytes bytes_3{};
  std::string text_4{};
  bool flag_5 = false;
  std::string text_6{};
  int32_t int_7 = 0;
  std::string text_8{};
  std::optional<WrappedUint64> wrapped_uint_9{};
  std::optional<WrappedText> wrapped_text_10{};
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const RequestRelay&) const = default;
};

namespace relay_response {
struct Text4 {  // 4
  std::string value{};
  bool operator==(const Text4&) const = default;
};
struct Bytes5 {  // 5
  Bytes value{};
  bool operator==(const Bytes5&) const = default;
};
using Choice = std::variant<Text4, Bytes5>;
}  // namespace relay_response

// The choice is written after field 11, not in field-number order; there is no field 8.
struct RelayResponse {  // 19
  Bytes bytes_1{};
  std::string text_2{};
  std::string text_3{};
  std::string text_6{};
  std::string text_7{};
  int32_t int_9 = 0;
  Bytes bytes_10{};
  int32_t int_11 = 0;
  std::optional<relay_response::Choice> choice{};  // 4 or 5
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const RelayResponse&) const = default;
};

// Sent by the NAT-type test on each of its connections.
struct TestNatRequest {  // 20
  int32_t serial = 0;
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const TestNatRequest&) const = default;
};

// The server's answer to TestNatRequest: the source port it saw, maybe a configuration update.
struct TestNatResponse {  // 21
  int32_t port = 0;
  std::optional<ConfigUpdate> config_update{};
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const TestNatResponse&) const = default;
};

struct PeerDiscovery {  // 22
  std::string text_1{};
  std::string text_2{};
  std::string text_3{};
  std::string text_4{};
  std::string text_5{};
  std::string text_6{};
  std::string text_7{};
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const PeerDiscovery&) const = default;
};

struct Member23 {  // 23
  std::string text_1{};
  std::vector<std::string> text_list_2{};
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const Member23&) const = default;
};

struct Member24 {  // 24
  Bytes bytes_1{};
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const Member24&) const = default;
};

// Passed over by the NAT-type test while it waits for its response.
struct KeyExchangeMessage {  // 25
  std::vector<Bytes> bytes_list_1{};
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const KeyExchangeMessage&) const = default;
};

struct Member26 {  // 26
  std::string text_1{};
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const Member26&) const = default;
};

struct HttpProxyRequest {  // 27
  std::string text_1{};
  std::string text_2{};
  std::vector<TextPair> pair_list_3{};
  Bytes bytes_4{};
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const HttpProxyRequest&) const = default;
};

struct HttpProxyResponse {  // 28
  int32_t int_1 = 0;
  std::vector<TextPair> pair_list_2{};
  Bytes bytes_3{};
  std::string text_4{};
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};
  bool operator==(const HttpProxyResponse&) const = default;
};

// ---- The message of every frame -------------------------------------------------------------

namespace rendezvous_message {
// The members in field-number order: alternative i is field number 6 + i.
using Union = std::variant<Member6, Member7, PunchHoleRequest, PunchHole, PunchHoleSent,
                           PunchHoleResponse, FetchLocalAddr, LocalAddr, ConfigUpdate, RegisterPk,
                           Member16, Member17, RequestRelay, RelayResponse, TestNatRequest,
                           TestNatResponse, PeerDiscovery, Member23, Member24, KeyExchangeMessage,
                           Member26, HttpProxyRequest, HttpProxyResponse>;

inline constexpr uint32_t kFirstMemberNumber = 6;
}  // namespace rendezvous_message

struct RendezvousMessage {
  std::optional<rendezvous_message::Union> union_{};  // at most one member; none when empty
  UnknownFields unknown_fields{};
  RecordedSize recorded_size{};

  // A message whose union holds `member`.
  template <class T>
  static RendezvousMessage of(T member) {
    RendezvousMessage m;
    m.set(std::move(member));
    return m;
  }
  // Sets the member; any member set before is dropped.
  template <class T>
  void set(T member) {
    union_.emplace(std::in_place_type<T>, std::move(member));
  }
  // True when the member set is the one of type T.
  template <class T>
  bool holds() const {
    return union_ && std::holds_alternative<T>(*union_);
  }
  // The member of type T, or null when another member or none is set.
  template <class T>
  T* get() {
    return union_ ? std::get_if<T>(&*union_) : nullptr;
  }
  template <class T>
  const T* get() const {
    return union_ ? std::get_if<T>(&*union_) : nullptr;
  }
  // Moves the member of type T out and leaves no member set; none (and nothing changed) when
  // the member set is not of type T.
  template <class T>
  std::optional<T> take() {
    T* member = get<T>();
    if (member == nullptr) return std::nullopt;
    std::optional<T> out(std::move(*member));
    union_.reset();
    return out;
  }
  // The field number of the member set, 0 when none is.
  uint32_t member_number() const {
    return union_ ? rendezvous_message::kFirstMemberNumber + static_cast<uint32_t>(union_->index())
                  : 0;
  }

  bool operator==(const RendezvousMessage&) const = default;
};

// ---- Encoding and decoding ------------------------------------------------------------------

// The wire encoding of `message`: the set member (tag, length, body), then the message's own
// unknown fields; an empty message gives no bytes. Fields are written in ascending number,
// oneof `choice` members after the plain fields, unknown fields last, each field number's
// fixed32, fixed64, varint and length-delimited values in that order. The output is allocated
// once, at its exact size. Only the recorded sizes inside `message` change.
// Error: "rendezvous message too large to encode" (InvalidInput) when the encoding would not
// fit in 4 GiB - 1 bytes, which lengths on the wire cannot express; nothing else fails.
Result<Bytes> encode(const RendezvousMessage& message);

// Decodes the payload of one frame; the whole frame is the message. When a field occurs more
// than once the last wins: a member or nested message replaces the earlier one whole, with no
// merging; repeated fields append. Groups are skipped and not kept. Error (InvalidData), with
// nothing decoded kept: a truncated tag, varint or value; a varint over 10 bytes; a tag or
// length over 32 bits; field number 0, wire type 6 or 7, or an end-group tag outside a group;
// an int32 or enumeration outside the signed 32-bit range; a string that is not UTF-8; a value
// or nested message running past the end of the message that holds it (so past the frame);
// more than 100 levels of nested messages, counting groups inside a skipped group as levels.
Result<RendezvousMessage> decode(std::span<const uint8_t> frame);

}  // namespace zul_common::rendezvous

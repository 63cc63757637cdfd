/*
 * Translates rendezvous messages to and from bytes. Each Schema specialisation is a compile-time
 * table that ties field numbers to struct members, and the generic code in wire.h walks these
 * tables. encode measures a message, allocates exactly that much and writes into it; decode runs a
 * bounded reader over the frame and fills a fresh message. The tables must stand before encode and
 * decode, because a specialisation has to be declared before the first use that would instantiate
 * the template.
 */
#include "libs/zul_common/src/protos/rendezvous/rendezvous.h"

#include <fmt/format.h>

#include "libs/zul_common/src/protos/rendezvous/wire.h"

namespace zul_common::rendezvous::wire {

// The field tables, each in the order its fields are written.

template <>
struct Schema<WrappedUint64> {
  // A tuple even for a single field, so that this table has the same shape as the longer ones.
  static constexpr auto kFields = std::make_tuple(field(1, &WrappedUint64::uint_1));
};

template <>
struct Schema<WrappedText> {
  static constexpr auto kFields = std::make_tuple(field(1, &WrappedText::text_1));
};

template <>
struct Schema<TextPair> {
  // The compiler does not tie a number to a member: swapping 1 and 2 here would still build, but
  // peers would read the two texts exchanged.
  static constexpr auto kFields =
      std::make_tuple(field(1, &TextPair::text_1), field(2, &TextPair::text_2));
};

template <>
struct Schema<Member6> {
  static constexpr auto kFields =
      std::make_tuple(field(1, &Member6::text_1), field(2, &Member6::int_2));
};

template <>
struct Schema<Member7> {
  // Numbering need not start at 1; the only field listed here is number 2, and it must keep that
  // number to match what peers send.
  static constexpr auto kFields = std::make_tuple(field(2, &Member7::flag_2));
};

template <>
struct Schema<PunchHoleRequest> {
  using M = PunchHoleRequest;
  // The suffix of each member repeats its field number, so flag_8 is field 8. The same holds in
  // the other tables whose members have numbered names, which makes a slip easy to spot.
  static constexpr auto kFields = std::make_tuple(
      field(1, &M::text_1), field(2, &M::int_2), field(3, &M::text_3), field(4, &M::int_4),
      field(5, &M::text_5), field(6, &M::text_6), field(7, &M::int_7), field(8, &M::flag_8),
      field(9, &M::int_9), field(10, &M::bytes_10));
};

template <>
struct Schema<PunchHole> {
  using M = PunchHole;
  static constexpr auto kFields = std::make_tuple(
      field(1, &M::bytes_1), field(2, &M::text_2), field(3, &M::int_3), field(4, &M::int_4),
      field(5, &M::flag_5), field(6, &M::int_6), field(7, &M::bytes_7),
      field(8, &M::wrapped_uint_8), field(9, &M::wrapped_text_9));
};

template <>
struct Schema<PunchHoleSent> {
  using M = PunchHoleSent;
  // Close to PunchHole but not interchangeable with it: field 3 is text_3 here and int_3 there,
  // and field 5 is text_5 here and flag_5 there.
  static constexpr auto kFields = std::make_tuple(
      field(1, &M::bytes_1), field(2, &M::text_2), field(3, &M::text_3), field(4, &M::int_4),
      field(5, &M::text_5), field(6, &M::int_6), field(7, &M::bytes_7));
};

// The oneof goes after the plain fields, as peers write it.
template <>
struct Schema<PunchHoleResponse> {
  using M = PunchHoleResponse;
  // Numbers 5 and 6 are missing from the plain fields because they belong to choice. Since the
  // tuple's order is the writing order, field 11 goes out before 5 or 6.
  static constexpr auto kFields = std::make_tuple(
      field(1, &M::bytes_1), field(2, &M::bytes_2), field(3, &M::int_3), field(4, &M::text_4),
      field(7, &M::text_7), field(8, &M::int_8), field(9, &M::flag_9), field(10, &M::int_10),
      field(11, &M::bytes_11), oneof(&M::choice, 5, 6));
};

template <>
struct Schema<FetchLocalAddr> {
  using M = FetchLocalAddr;
  // The wrapped pair has numbers 4 and 5 here, but 8 and 9 in PunchHole and 9 and 10 in
  // RequestRelay, so entries cannot be copied between these tables unchanged.
  static constexpr auto kFields =
      std::make_tuple(field(1, &M::bytes_1), field(2, &M::text_2), field(3, &M::bytes_3),
                      field(4, &M::wrapped_uint_4), field(5, &M::wrapped_text_5));
};

template <>
struct Schema<LocalAddr> {
  using M = LocalAddr;
  static constexpr auto kFields =
      std::make_tuple(field(1, &M::bytes_1), field(2, &M::bytes_2), field(3, &M::text_3),
                      field(4, &M::text_4), field(5, &M::text_5), field(6, &M::bytes_6));
};

template <>
struct Schema<ConfigUpdate> {
  // These member names carry no number, so this table is the place that fixes which number each
  // one has.
  static constexpr auto kFields =
      std::make_tuple(field(1, &ConfigUpdate::serial), field(2, &ConfigUpdate::rendezvous_servers));
};

template <>
struct Schema<RegisterPk> {
  using M = RegisterPk;
  static constexpr auto kFields =
      std::make_tuple(field(1, &M::text_1), field(2, &M::bytes_2), field(3, &M::bytes_3),
                      field(4, &M::text_4), field(5, &M::flag_5));
};

template <>
struct Schema<Member16> {
  static constexpr auto kFields =
      std::make_tuple(field(1, &Member16::code_1), field(2, &Member16::int_2));
};

template <>
struct Schema<Member17> {
  static constexpr auto kFields = std::make_tuple(field(1, &Member17::text_1));
};

template <>
struct Schema<RequestRelay> {
  using M = RequestRelay;
  static constexpr auto kFields = std::make_tuple(
      field(1, &M::text_1), field(2, &M::text_2), field(3, &M::bytes_3), field(4, &M::text_4),
      field(5, &M::flag_5), field(6, &M::text_6), field(7, &M::int_7), field(8, &M::text_8),
      field(9, &M::wrapped_uint_9), field(10, &M::wrapped_text_10));
};

// The oneof goes after the plain fields, as peers write it.
template <>
struct Schema<RelayResponse> {
  using M = RelayResponse;
  // Numbers 4 and 5 belong to choice and are written after field 11; number 8 is not used by this
  // table.
  static constexpr auto kFields =
      std::make_tuple(field(1, &M::bytes_1), field(2, &M::text_2), field(3, &M::text_3),
                      field(6, &M::text_6), field(7, &M::text_7), field(9, &M::int_9),
                      field(10, &M::bytes_10), field(11, &M::int_11), oneof(&M::choice, 4, 5));
};

template <>
struct Schema<TestNatRequest> {
  static constexpr auto kFields = std::make_tuple(field(1, &TestNatRequest::serial));
};

template <>
struct Schema<TestNatResponse> {
  static constexpr auto kFields =
      std::make_tuple(field(1, &TestNatResponse::port), field(2, &TestNatResponse::config_update));
};

template <>
struct Schema<PeerDiscovery> {
  using M = PeerDiscovery;
  static constexpr auto kFields = std::make_tuple(
      field(1, &M::text_1), field(2, &M::text_2), field(3, &M::text_3), field(4, &M::text_4),
      field(5, &M::text_5), field(6, &M::text_6), field(7, &M::text_7));
};

template <>
struct Schema<Member23> {
  static constexpr auto kFields =
      std::make_tuple(field(1, &Member23::text_1), field(2, &Member23::text_list_2));
};

template <>
struct Schema<Member24> {
  static constexpr auto kFields = std::make_tuple(field(1, &Member24::bytes_1));
};

template <>
struct Schema<KeyExchangeMessage> {
  static constexpr auto kFields = std::make_tuple(field(1, &KeyExchangeMessage::bytes_list_1));
};

template <>
struct Schema<Member26> {
  static constexpr auto kFields = std::make_tuple(field(1, &Member26::text_1));
};

template <>
struct Schema<HttpProxyRequest> {
  using M = HttpProxyRequest;
  // The pair list is field 3 and the bytes field 4 here, while in HttpProxyResponse they are 2 and
  // 3.
  static constexpr auto kFields = std::make_tuple(field(1, &M::text_1), field(2, &M::text_2),
                                                  field(3, &M::pair_list_3), field(4, &M::bytes_4));
};

template <>
struct Schema<HttpProxyResponse> {
  using M = HttpProxyResponse;
  static constexpr auto kFields = std::make_tuple(field(1, &M::int_1), field(2, &M::pair_list_2),
                                                  field(3, &M::bytes_3), field(4, &M::text_4));
};

template <>
struct Schema<RendezvousMessage> {
  static constexpr auto kFields = [] {
    return [&]<size_t... I>(std::index_sequence<I...>) {
      return std::make_tuple(
          oneof(&RendezvousMessage::union_, (rendezvous_message::kFirstMemberNumber + I)...));
    }
    (std::make_index_sequence<std::variant_size_v<rendezvous_message::Union>>());
  }();
};

}  // namespace zul_common::rendezvous::wire

namespace zul_common::rendezvous {

Result<Bytes> encode(const RendezvousMessage& message) {
  const size_t size = wire::measure(message);
  // Checked before anything is allocated; a size of exactly UINT32_MAX still passes.
  if (size > UINT32_MAX) {
    return Error::io(ErrorKind::InvalidInput, "rendezvous message too large to encode");
  }
  Bytes out(size);
  // write_body gets only a start pointer and no end, so it relies on measure having counted the
  // same fields of the same unchanged message.
  wire::write_body(message, out.data());
  return out;
}

Result<RendezvousMessage> decode(std::span<const uint8_t> frame) {
  RendezvousMessage message;
  // Holds pointers into the frame, not a copy, so the frame's bytes must stay in place until
  // read_body returns.
  wire::Reader reader{frame.data(), frame.data() + frame.size()};
  // On failure the partly filled message is dropped and the caller gets only the error, with the
  // reason the reader recorded.
  if (!wire::read_body(reader, message)) {
    return Error::io(ErrorKind::InvalidData,
                     fmt::format("invalid rendezvous message: {}", reader.failure));
  }
  return message;
}

}  // namespace zul_common::rendezvous

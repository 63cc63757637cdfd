#include "libs/zul_common/src/protos/rendezvous/rendezvous.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/zul_common/rendezvous_wire_builder.h"

namespace zul_common::rendezvous {
namespace {

using test_wire::hex;
using test_wire::to_hex;

RendezvousMessage decoded(const Bytes& frame) {
  auto r = decode(frame);
  EXPECT_TRUE(r.ok()) << to_hex(frame) << ": " << (r.ok() ? "" : r.error().message());
  return r.ok() ? std::move(r).value() : RendezvousMessage{};
}

Bytes encoded(const RendezvousMessage& m) {
  auto r = encode(m);
  EXPECT_TRUE(r.ok());
  return r.ok() ? std::move(r).value() : Bytes{};
}

std::string decode_failure(const Bytes& frame) {
  auto r = decode(frame);
  if (r.ok()) return "decoded";
  EXPECT_EQ(r.error().kind(), ErrorKind::InvalidData);
  return r.error().message();
}

Bytes bytes_of(std::string_view s) {
  return Bytes(s.begin(), s.end());
}

UnknownFields unknown_varint(uint32_t number, uint64_t v) {
  UnknownFields u;
  u.entry(number).varint.push_back(v);
  return u;
}

// ---- Golden bytes, both directions ----------------------------------------------------------

struct Golden {
  const char* name;
  RendezvousMessage message;
  const char* bytes;
};

std::vector<Golden> golden_cases() {
  using punch_hole_response::Code5;
  using punch_hole_response::Flag6;
  std::vector<Golden> cases;
  cases.push_back({"empty message", RendezvousMessage{}, ""});
  cases.push_back({"nat request, serial 0", RendezvousMessage::of(TestNatRequest{}), "A2 01 00"});
  cases.push_back({"nat request, serial 5", RendezvousMessage::of(TestNatRequest{.serial = 5}),
                   "A2 01 02 08 05"});
  cases.push_back({"nat request, serial -1", RendezvousMessage::of(TestNatRequest{.serial = -1}),
                   "A2 01 0B 08 FF FF FF FF FF FF FF FF FF 01"});
  cases.push_back(
      {"nat response with a configuration update",
       RendezvousMessage::of(TestNatResponse{
           .port = 50000,
           .config_update = ConfigUpdate{.serial = 3, .rendezvous_servers = {"a", "b"}}}),
       "AA 01 0E 08 D0 86 03 12 08 08 03 12 01 61 12 01 62"});
  cases.push_back({"punch-hole response, only flag_6 false",
                   RendezvousMessage::of(PunchHoleResponse{.choice = Flag6{false}}),
                   "5A 02 30 00"});
  cases.push_back(
      {"punch-hole response, choice after the plain fields",
       RendezvousMessage::of(PunchHoleResponse{.int_3 = 1, .text_7 = "a", .choice = Code5{2}}),
       "5A 07 18 01 3A 01 61 28 02"});
  cases.push_back({"punch-hole response, choice after field 11, flag_9 false not sent",
                   RendezvousMessage::of(PunchHoleResponse{
                       .flag_9 = false, .bytes_11 = {0x01}, .choice = Flag6{false}}),
                   "5A 05 5A 01 01 30 00"});
  cases.push_back({"relay response, choice after field 11",
                   RendezvousMessage::of(RelayResponse{
                       .text_2 = "r", .int_11 = 3, .choice = relay_response::Text4{""}}),
                   "9A 01 07 12 01 72 58 03 22 00"});
  cases.push_back({"relay response, bytes choice",
                   RendezvousMessage::of(RelayResponse{.choice = relay_response::Bytes5{{0xFF}}}),
                   "9A 01 03 2A 01 FF"});
  cases.push_back({"repeated string with an empty element",
                   RendezvousMessage::of(Member23{.text_list_2 = {"", "x"}}),
                   "BA 01 05 12 00 12 01 78"});
  cases.push_back({"present but empty wrapped text",
                   RendezvousMessage::of(PunchHole{.wrapped_text_9 = WrappedText{}}),
                   "4A 02 4A 00"});
  cases.push_back({"present but empty configuration update",
                   RendezvousMessage::of(TestNatResponse{.config_update = ConfigUpdate{}}),
                   "AA 01 02 12 00"});
  cases.push_back({"int32 bounds", RendezvousMessage::of(Member6{.int_2 = INT32_MAX}),
                   "32 06 10 FF FF FF FF 07"});
  cases.push_back({"enumeration code held as read",
                   RendezvousMessage::of(Member16{.code_1 = INT32_MIN, .int_2 = 1}),
                   "82 01 0D 08 80 80 80 80 F8 FF FF FF FF 01 10 01"});
  cases.push_back(
      {"uint64 in a wrapped field",
       RendezvousMessage::of(FetchLocalAddr{.wrapped_uint_4 = WrappedUint64{UINT64_MAX}}),
       "62 0D 22 0B 08 FF FF FF FF FF FF FF FF FF 01"});
  cases.push_back({"repeated bytes and messages",
                   RendezvousMessage::of(HttpProxyResponse{
                       .pair_list_2 = {TextPair{.text_1 = "k", .text_2 = "v"}, TextPair{}}}),
                   "E2 01 0A 12 06 0A 01 6B 12 01 76 12 00"});
  cases.push_back({"key exchange",
                   RendezvousMessage::of(KeyExchangeMessage{.bytes_list_1 = {{0x00}, {}}}),
                   "CA 01 05 0A 01 00 0A 00"});
  {
    // The member first, then the message's own unknown fields.
    RendezvousMessage m = RendezvousMessage::of(TestNatResponse{.port = 7});
    m.unknown_fields = unknown_varint(1, 5);
    cases.push_back({"unknown field of the message after its member", m, "AA 01 02 08 07 08 05"});
  }
  {
    // Field 1 under another wire type is unknown; it goes after the known fields.
    TestNatResponse r{.config_update = ConfigUpdate{}};
    r.unknown_fields.entry(1).length_delimited.push_back(bytes_of("zz"));
    cases.push_back({"declared number under another wire type", RendezvousMessage::of(std::move(r)),
                     "AA 01 06 12 00 0A 02 7A 7A"});
  }
  {
    // Under one number: fixed32, fixed64, varint, length-delimited; numbers ascending.
    UnknownFields u;
    u.entry(3).varint.push_back(1);
    u.entry(2).length_delimited.push_back({});
    u.entry(2).varint.push_back(300);
    u.entry(2).fixed64.push_back(0x0102030405060708ULL);
    u.entry(2).fixed32.push_back(0xAABBCCDDU);
    u.entry(2).fixed32.push_back(1);
    RendezvousMessage m;
    m.unknown_fields = u;
    cases.push_back(
        {"unknown fields by number, then by wire type", m,
         "15 DD CC BB AA 15 01 00 00 00 11 08 07 06 05 04 03 02 01 10 AC 02 12 00 18 01"});
  }
  return cases;
}

TEST(RendezvousGoldenTest, EncodesAndDecodesEveryExample) {
  for (const Golden& c : golden_cases()) {
    SCOPED_TRACE(c.name);
    const Bytes bytes = hex(c.bytes);
    EXPECT_EQ(to_hex(encoded(c.message)), to_hex(bytes));
    EXPECT_EQ(decoded(bytes), c.message);
  }
}

// ---- Malformed frames ----------------------------------------------------------------------

TEST(RendezvousDecodeTest, RefusesMalformedTagsAndValues) {
  struct Case {
    const char* bytes;
    const char* reason;
  };
  const Case cases[] = {
      {"00", "field number 0"},
      {"0E 00", "invalid wire type"},
      {"0F 00", "invalid wire type"},
      {"0C", "end-group tag outside a group"},
      {"A2 01 02 0C 00", "end-group tag outside a group"},
      {"FF FF FF FF 1F", "tag does not fit in 32 bits"},
      {"F8 FF FF FF 0F 00", "decoded"},     // the largest field number, as an unknown varint
      {"88 80 80 80 80 00 05", "decoded"},  // an overlong tag that still fits
      {"08 FF FF FF FF FF FF FF FF FF FF 01", "varint longer than 10 bytes"},
      {"08", "message ends inside a varint"},
      {"08 80", "message ends inside a varint"},
      {"A2", "message ends inside a varint"},
      {"0D 01 02 03", "message ends inside a fixed-size value"},
      {"09 01 02 03 04 05 06 07", "message ends inside a fixed-size value"},
      {"0A 80 80 80 80 10", "length does not fit in 32 bits"},
      {"0A 03 01 02", "value runs past the end of its message"},
      {"A2 01 05 08 05", "value runs past the end of its message"},
      {"A2 01 02 08", "value runs past the end of its message"},
      {"A2 01 01 08 05", "message ends inside a varint"},
      {"0B", "message ends inside a group"},
      {"0B 10 01", "message ends inside a group"},
      {"A2 01 01 0B 0C", "message ends inside a group"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string got = decode_failure(hex(c.bytes));
    EXPECT_THAT(got, ::testing::EndsWith(c.reason));
  }
}

// ---- Member access --------------------------------------------------------------------------

TEST(RendezvousMessageTest, SetHoldsGetTake) {
  RendezvousMessage m;
  EXPECT_EQ(m.member_number(), 0u);
  EXPECT_FALSE(m.holds<TestNatRequest>());
  m.set(TestNatResponse{.port = 4});
  EXPECT_EQ(m.member_number(), 21u);
  m.set(TestNatRequest{.serial = 9});  // drops the response
  EXPECT_EQ(m.member_number(), 20u);
  EXPECT_EQ(m.get<TestNatResponse>(), nullptr);
  ASSERT_NE(m.get<TestNatRequest>(), nullptr);
  EXPECT_EQ(m.get<TestNatRequest>()->serial, 9);
  EXPECT_FALSE(m.take<TestNatResponse>().has_value());
  EXPECT_TRUE(m.holds<TestNatRequest>());
  auto taken = m.take<TestNatRequest>();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(taken->serial, 9);
  EXPECT_FALSE(m.union_.has_value());
  EXPECT_EQ(RendezvousMessage::of(HttpProxyResponse{}).member_number(), 28u);
  EXPECT_EQ(RendezvousMessage::of(Member6{}).member_number(), 6u);
}

TEST(RendezvousMessageTest, NatTypeNamesAndCodes) {
  EXPECT_EQ(nat_type_name(UNKNOWN_NAT), "UNKNOWN_NAT");
  EXPECT_EQ(nat_type_name(ASYMMETRIC), "ASYMMETRIC");
  EXPECT_EQ(nat_type_name(SYMMETRIC), "SYMMETRIC");
  EXPECT_EQ(nat_type_from_code(1), ASYMMETRIC);
  EXPECT_EQ(nat_type_from_code(2), SYMMETRIC);
  EXPECT_EQ(nat_type_from_code(3), std::nullopt);
  EXPECT_EQ(nat_type_from_code(-1), std::nullopt);
}

}  // namespace
}  // namespace zul_common::rendezvous

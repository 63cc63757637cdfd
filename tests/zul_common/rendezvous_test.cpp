/*
 * Pins the protobuf wire format that encode() and decode() must agree on for RendezvousMessage,
 * which holds at most one union member plus its own unknown fields. Handwritten hex frames fix
 * exact bytes, refusals and value rules, while frames built from the test_wire type tables put the
 * same checks to each member type. Small wrappers around the codec turn a failed call into a
 * recorded test failure and still return a value, so a loop over cases goes on. Each test builds
 * its own messages, so the order of the tests does not matter.
 */
#include "libs/zul_common/src/protos/rendezvous/rendezvous.h"

#include <algorithm>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/zul_common/rendezvous_wire_builder.h"

namespace zul_common::rendezvous {
namespace {

using test_wire::BodyOptions;
using test_wire::hex;
using test_wire::to_hex;
using test_wire::TypeSpec;

// A refused frame is recorded as a non-fatal failure and comes back as an empty message. A caller
// that goes on to dereference the member should therefore assert first that it is present.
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

// Returns the text "decoded" for an accepted frame instead of failing, so one table can mix frames
// that must pass with frames that must not. The error kind is checked here for all callers, which
// then compare only the message text.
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
  u.add_varint(number, v);
  return u;
}

// ---- Golden bytes, both directions ----------------------------------------------------------

struct Golden {
  // Shown through SCOPED_TRACE when a case fails.
  const char* name;
  RendezvousMessage message;
  // Hex text, parsed by hex(). It must be the exact output of encode() for `message`, not just
  // some frame that decodes to it.
  const char* bytes;
};

// Each case is checked in both directions, so only frames in the encoder's own form fit here. A
// frame with a group, an overlong varint or a plain field sent at its default would decode but not
// be written back the same; such frames belong in the decode tests.
std::vector<Golden> golden_cases() {
  using punch_hole_response::Code5;
  using punch_hole_response::Flag6;
  std::vector<Golden> cases;
  cases.push_back({"empty message", RendezvousMessage{}, ""});
  // A tag is the field number times 8 plus the wire type: 20 * 8 + 2 = 162, which as a varint is
  // A2 01. The serial is 0 and so is not written, but the empty member still is, with length 0,
  // because its presence carries meaning.
  cases.push_back({"nat request, serial 0", RendezvousMessage::of(TestNatRequest{}), "A2 01 00"});
  cases.push_back({"nat request, serial 5", RendezvousMessage::of(TestNatRequest{.serial = 5}),
                   "A2 01 02 08 05"});
  // A negative int32 is sign-extended to 64 bits and takes a ten-byte varint. With the one-byte
  // tag 08 the body is 11 bytes long, hence the length 0B.
  cases.push_back({"nat request, serial -1", RendezvousMessage::of(TestNatRequest{.serial = -1}),
                   "A2 01 0B 08 FF FF FF FF FF FF FF FF FF 01"});
  // The port 50000 splits into 7-bit groups, lowest first: 80 + 6 * 128 + 3 * 16384, giving D0 86
  // 03. The update's body takes 8 bytes, and the member's 4 + 2 + 8 = 14, or 0E.
  cases.push_back(
      {"nat response with a configuration update",
       RendezvousMessage::of(TestNatResponse{
           .port = 50000,
           .config_update = ConfigUpdate{.serial = 3, .rendezvous_servers = {"a", "b"}}}),
       "AA 01 0E 08 D0 86 03 12 08 08 03 12 01 61 12 01 62"});
  // A oneof alternative is written even at its default value, since the bytes are the only sign of
  // which alternative is set. A plain bool at false would be left out.
  cases.push_back({"punch-hole response, only flag_6 false",
                   RendezvousMessage::of(PunchHoleResponse{.choice = Flag6{false}}),
                   "5A 02 30 00"});
  // The oneof goes after the plain fields whatever its number: field 5 (28 02) follows field 7 (3A
  // 01 61). An encoder that sorted strictly by number would break this case.
  cases.push_back(
      {"punch-hole response, choice after the plain fields",
       RendezvousMessage::of(PunchHoleResponse{.int_3 = 1, .text_7 = "a", .choice = Code5{2}}),
       "5A 07 18 01 3A 01 61 28 02"});
  // The two 5A bytes mean different things: the first is the tag of member 11 in the frame, the
  // second the tag of field 11 inside that member.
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
  // Elements of a repeated field are written even when empty. Dropping them as defaults would
  // change the length of the list.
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
  // The code is a plain int32 here, so a number that no enumerator stands for survives the round
  // trip unchanged.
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
    r.unknown_fields.add_length_delimited(1, bytes_of("zz"));
    cases.push_back({"declared number under another wire type", RendezvousMessage::of(std::move(r)),
                     "AA 01 06 12 00 0A 02 7A 7A"});
  }
  {
    // Under one number: fixed32, fixed64, varint, length-delimited; numbers ascending.
    UnknownFields u;
    // Added out of order on purpose, so the expected bytes can only come from the store's own
    // ordering. Values under the same number and wire type keep the order they were added in:
    // 0xAABBCCDD stays before 1 and is not sorted by value. Fixed-size values are little-endian,
    // so it is written DD CC BB AA.
    u.add_varint(3, 1);
    u.add_length_delimited(2, {});
    u.add_varint(2, 300);
    u.add_fixed64(2, 0x0102030405060708ULL);
    u.add_fixed32(2, 0xAABBCCDDU);
    u.add_fixed32(2, 1);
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
    // Compared as hex text so that a failure prints readable bytes.
    EXPECT_EQ(to_hex(encoded(c.message)), to_hex(bytes));
    EXPECT_EQ(decoded(bytes), c.message);
  }
}

// ---- Malformed frames ----------------------------------------------------------------------

TEST(RendezvousDecodeTest, RefusesMalformedTagsAndValues) {
  struct Case {
    const char* bytes;
    // The expected end of the error message, or "decoded" for a frame that must be accepted.
    // Matching only the end leaves room for text in front of the reason.
    const char* reason;
  };
  // Several cases sit right at a limit. A fifth tag byte of 1F sets bits above the 32nd, while 0F
  // just fits. The length 80 80 80 80 10 is exactly 2^32. In the last case the nested length 5
  // would fit in the frame but not in its member of 3 bytes, so lengths must be checked against
  // the enclosing message and not against the frame.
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
      {"0B 0A 05 00 0C", "value runs past the end of its message"},
      {"0B 0E 0C", "invalid wire type"},
      {"0B 00 0C", "field number 0"},
      {"AA 01 03 12 05 08 01 00 00 00", "value runs past the end of its message"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bytes);
    const std::string got = decode_failure(hex(c.bytes));
    EXPECT_THAT(got, ::testing::EndsWith(c.reason));
  }
}

// ---- Every member against an independent transcription of its table ------------------------

// Each member type with each way its oneof can be set (none, then each alternative).
struct MemberCase {
  // Points into the table returned by test_wire::type_specs(), which must outlive the case.
  const TypeSpec* type;
  // Index into type->oneof, or -1 when no alternative is set. It is a position in the table, not a
  // field number.
  int oneof_index;
  std::string name() const {
    return std::string(type->name) +
           (oneof_index < 0 ? "" : "/choice " + std::to_string(oneof_index));
  }
};

std::vector<MemberCase> member_cases() {
  std::vector<MemberCase> cases;
  for (const TypeSpec& t : test_wire::type_specs()) {
    // A spec with member number 0 has no place in the union and so cannot be framed as a member of
    // its own.
    if (t.member_number == 0) continue;
    cases.push_back({&t, -1});
    for (size_t i = 0; i < t.oneof.size(); ++i) cases.push_back({&t, static_cast<int>(i)});
  }
  return cases;
}

// The union must hold a member, because *m.union_ is dereferenced unchecked. The lambda spells out
// its reference return type, as plain deduction would return a copy and leave a dangling
// reference. The result points into `m`, so `m` has to stay alive while it is used.
const UnknownFields& member_unknown_fields(const RendezvousMessage& m) {
  return std::visit(
      [](const auto& member) -> const UnknownFields& { return member.unknown_fields; }, *m.union_);
}

TEST(RendezvousMembersTest, EveryFieldOfEveryMemberIsDeclaredAndWrittenInOrder) {
  const auto cases = member_cases();
  // 23 member types without a choice, plus the four oneof alternatives. The fixed count keeps a
  // row lost from the table from quietly shrinking the tests that loop over it.
  ASSERT_EQ(cases.size(), 23u + 4u);
  for (const MemberCase& c : cases) {
    SCOPED_TRACE(c.name());
    const Bytes frame =
        test_wire::member_frame(*c.type, test_wire::body(*c.type, {.oneof_index = c.oneof_index}));
    const RendezvousMessage m = decoded(frame);
    ASSERT_TRUE(m.union_.has_value());
    EXPECT_EQ(m.member_number(), c.type->member_number);
    // Needed beside the byte comparison below: a field that the codec does not declare, or
    // declares under another wire type, would land in the unknown fields and might still be
    // written back in the same place.
    EXPECT_TRUE(member_unknown_fields(m).empty());
    EXPECT_TRUE(m.unknown_fields.empty());
    EXPECT_EQ(to_hex(encoded(m)), to_hex(frame));
  }
}

// A round trip cannot tell whether two fields of the same kind have swapped names, since the bytes
// would come out the same. The table's values differ by field, such as -3007 for int_3 and 4007
// for int_4, so here a swap shows.
TEST(RendezvousMembersTest, NestedTypesDecodeIntoTheirNamedFields) {
  auto member = [](const char* type) {
    const TypeSpec& t = test_wire::type_spec(type);
    return decoded(test_wire::member_frame(t, test_wire::body(t, {})));
  };
  const RendezvousMessage hole = member("PunchHole");
  ASSERT_TRUE(hole.holds<PunchHole>());
  const PunchHole& p = *hole.get<PunchHole>();
  ASSERT_TRUE(p.wrapped_uint_8 && p.wrapped_text_9);
  // Above 32 bits, so a value narrowed on the way would not match.
  EXPECT_EQ(p.wrapped_uint_8->uint_1, (uint64_t{1} << 40) + 1);
  EXPECT_EQ(p.wrapped_text_9->text_1, "s1\u00e9");
  EXPECT_EQ(p.int_3, -3007);
  EXPECT_EQ(p.int_4, 4007);
  EXPECT_TRUE(p.flag_5);
  EXPECT_EQ(p.bytes_7, (Bytes{0xFF, 7, 0}));

  const RendezvousMessage request = member("HttpProxyRequest");
  const HttpProxyRequest& h = *request.get<HttpProxyRequest>();
  ASSERT_EQ(h.pair_list_3.size(), 2u);
  EXPECT_EQ(h.pair_list_3[0].text_1, "s1\u00e9");
  EXPECT_EQ(h.pair_list_3[0].text_2, "s2\u00e9");
  // The second element is empty on the wire and must still count as an element.
  EXPECT_EQ(h.pair_list_3[1], TextPair{});

  const RendezvousMessage response = member("TestNatResponse");
  const TestNatResponse& r = *response.get<TestNatResponse>();
  EXPECT_EQ(r.port, -1007);
  ASSERT_TRUE(r.config_update);
  EXPECT_EQ(r.config_update->serial, -1007);
  EXPECT_EQ(r.config_update->rendezvous_servers, (std::vector<std::string>{"", "s2"}));

  const RendezvousMessage keys = member("KeyExchangeMessage");
  // A lone 0x80 is not valid UTF-8, yet it is accepted here: the text check applies to string
  // fields and not to bytes fields.
  EXPECT_EQ(keys.get<KeyExchangeMessage>()->bytes_list_1, (std::vector<Bytes>{{}, {0x80, 1}}));
}

TEST(RendezvousMembersTest, StringFieldsRefuseInvalidUtf8) {
  for (const MemberCase& c : member_cases()) {
    // The plain fields are the same for each choice, so one pass per type is enough. Strings
    // inside a oneof are covered by the handwritten frames below.
    if (c.oneof_index >= 0) continue;
    for (size_t i = 0; i < c.type->plain.size(); ++i) {
      if (c.type->plain[i].kind != 's') continue;
      SCOPED_TRACE(c.name() + " field " + std::to_string(c.type->plain[i].number));
      // bad_utf8_field takes the position in `plain`, while the trace above shows the field
      // number.
      const Bytes frame = test_wire::member_frame(
          *c.type, test_wire::body(*c.type, {.bad_utf8_field = static_cast<int>(i)}));
      EXPECT_THAT(decode_failure(frame), ::testing::EndsWith("string field is not valid UTF-8"));
    }
  }
  // Inside nested types, a oneof string, and a repeated string.
  for (const char* bytes : {"4A 05 4A 03 0A 01 FF", "DA 01 05 1A 03 12 01 C0", "9A 01 03 22 01 80",
                            "BA 01 05 12 03 ED A0 80", "AA 01 05 12 03 12 01 FE"}) {
    // The bad sequences differ in kind: FF, FE and C0 never occur in UTF-8, 80 is a continuation
    // byte with nothing before it, and ED A0 80 would encode the surrogate U+D800. A check that
    // only looked at lead bytes and lengths would let the last one through.
    SCOPED_TRACE(bytes);
    EXPECT_THAT(decode_failure(hex(bytes)), ::testing::EndsWith("not valid UTF-8"));
  }
}

TEST(RendezvousMembersTest, EveryMemberRoundTripsWithUnknownFieldsOfEveryWireType) {
  for (const MemberCase& c : member_cases()) {
    SCOPED_TRACE(c.name());
    // Groups in front of the member, inside it and inside its nested messages are dropped; every
    // other unknown field is kept where it was read and written back after the known fields.
    Bytes top_unknown;
    test_wire::put_unknown(top_unknown, [] {});
    const Bytes input = test_wire::cat(
        {test_wire::group_block(),
         test_wire::member_frame(
             *c.type, test_wire::body(
                          *c.type, {.oneof_index = c.oneof_index, .unknown = true, .group = true})),
         top_unknown});
    // Built like the input but without the groups, so the comparison below proves that they are
    // gone and that nothing else moved.
    const Bytes expected = test_wire::cat(
        {test_wire::member_frame(
             *c.type, test_wire::body(*c.type, {.oneof_index = c.oneof_index, .unknown = true})),
         top_unknown});
    const RendezvousMessage m = decoded(input);
    ASSERT_TRUE(m.union_.has_value());
    const UnknownFields& u = member_unknown_fields(m);
    EXPECT_EQ(u.numbers(), (std::vector<uint32_t>{40, 41}));
    EXPECT_EQ(u.fixed32(40), (std::vector<uint32_t>{0x11223344}));
    EXPECT_EQ(u.fixed64(40), (std::vector<uint64_t>{0x0102030405060708ULL}));
    EXPECT_EQ(u.varint(40), (std::vector<uint64_t>{300}));
    EXPECT_EQ(u.length_delimited(40), (std::vector<Bytes>{{'u'}}));
    EXPECT_EQ(u.varint(41), (std::vector<uint64_t>{1}));
    // The same unknown fields were put at the top of the frame and inside the member. The two
    // stores must be filled separately, neither swallowing the other's fields.
    EXPECT_EQ(m.unknown_fields, u);
    EXPECT_EQ(to_hex(encoded(m)), to_hex(expected));
    // The message read with groups equals the one read without them, so skipping a group leaves no
    // trace in the decoded value.
    EXPECT_EQ(decoded(expected), m);
  }
}

TEST(RendezvousMembersTest, TruncationInsideEveryMemberFails) {
  for (const MemberCase& c : member_cases()) {
    SCOPED_TRACE(c.name());
    // Filled by body() with the offsets at which one field ends and the next begins. For a body 08
    // 05 10 01 the offset 2 would be such a place; a cut there leaves a complete, shorter body.
    std::vector<size_t> boundaries;
    const Bytes body = test_wire::body(
        *c.type,
        {.oneof_index = c.oneof_index, .unknown = true, .group = true, .boundaries = &boundaries});
    // The member's length covers only the first k bytes of its body: it decodes exactly when k
    // falls between two fields.
    for (size_t k = 1; k < body.size(); ++k) {
      // member_frame() writes a length that matches the shortened body, so the frame around it is
      // intact and only the field inside can be cut. The loop starts at 1 because an empty body is
      // valid.
      const Bytes frame = test_wire::member_frame(*c.type, Bytes(body.begin(), body.begin() + k));
      const bool between_fields =
          std::find(boundaries.begin(), boundaries.end(), k) != boundaries.end();
      EXPECT_EQ(decode(frame).ok(), between_fields) << "member cut after " << k << " bytes";
    }
    // The frame itself cut anywhere: the member runs past the end of the frame.
    const Bytes frame = test_wire::member_frame(*c.type, body);
    // Starts at 1, since an empty frame decodes as an empty message.
    for (size_t k = 1; k < frame.size(); ++k) {
      EXPECT_FALSE(decode(Bytes(frame.begin(), frame.begin() + k)).ok()) << "frame cut at " << k;
    }
  }
}

// ---- Fields read more than once: the last wins, nothing merges -----------------------------

TEST(RendezvousDecodeTest, LaterOccurrencesReplaceWholeAndRepeatedFieldsAppend) {
  using punch_hole_response::Code5;
  using punch_hole_response::Flag6;
  struct Case {
    const char* name;
    const char* bytes;
    RendezvousMessage expected;
  };
  // Expected result for the last case: fields unknown to the message itself outlive a change of
  // member, unlike those kept inside the replaced member.
  RendezvousMessage two_unknowns = RendezvousMessage::of(TestNatRequest{});
  two_unknowns.unknown_fields.add_varint(1, 5);
  two_unknowns.unknown_fields.add_varint(1, 6);
  // Standard protobuf parsers merge a nested message that occurs twice; this decoder replaces it.
  // In the fourth case the first update has serial 1 and server "a", the second only "b". The
  // result is serial 0 and {"b"}, where merging would give serial 1 and {"a", "b"}. Only repeated
  // fields within one message add up.
  const Case cases[] = {
      {"a second response without an update drops the first one's update",
       "AA 01 06 08 01 12 02 08 03 AA 01 02 08 02",
       RendezvousMessage::of(TestNatResponse{.port = 2})},
      {"another member replaces the member", "AA 01 02 08 01 A2 01 02 08 05",
       RendezvousMessage::of(TestNatRequest{.serial = 5})},
      {"the first member's unknown fields go with it", "AA 01 04 08 01 18 07 AA 01 00",
       RendezvousMessage::of(TestNatResponse{})},
      {"a nested message read twice is replaced whole",
       "AA 01 0C 12 05 08 01 12 01 61 12 03 12 01 62",
       RendezvousMessage::of(
           TestNatResponse{.config_update = ConfigUpdate{.rendezvous_servers = {"b"}}})},
      {"an empty second occurrence leaves an empty, present message", "4A 07 4A 03 0A 01 61 4A 00",
       RendezvousMessage::of(PunchHole{.wrapped_text_9 = WrappedText{}})},
      {"the oneof holds the alternative read last", "5A 04 28 02 30 01",
       RendezvousMessage::of(PunchHoleResponse{.choice = Flag6{true}})},
      {"an alternative read last keeps its presence at 0", "5A 04 30 01 28 00",
       RendezvousMessage::of(PunchHoleResponse{.choice = Code5{0}})},
      {"a plain value read twice", "A2 01 04 08 01 08 02",
       RendezvousMessage::of(TestNatRequest{.serial = 2})},
      {"repeated strings append across other fields", "72 08 12 01 61 08 05 12 01 62",
       RendezvousMessage::of(ConfigUpdate{.serial = 5, .rendezvous_servers = {"a", "b"}})},
      {"repeated messages append, each element whole", "DA 01 0A 1A 03 0A 01 61 1A 03 12 01 62",
       RendezvousMessage::of(
           HttpProxyRequest{.pair_list_3 = {TextPair{.text_1 = "a"}, TextPair{.text_2 = "b"}}})},
      {"unknown fields of the message stay across members", "08 05 AA 01 00 08 06 A2 01 00",
       two_unknowns},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decoded(hex(c.bytes)), c.expected);
  }
}

// ---- Value ranges ---------------------------------------------------------------------------

TEST(RendezvousDecodeTest, Int32AndEnumerationCodesMustFitIn32Bits) {
  struct Case {
    uint64_t varint;
    std::optional<int32_t> value;  // none: the decoding fails
  };
  // The varint is read as a signed 64-bit number and must then lie within int32; it is not cut
  // down to its low 32 bits. So 0xFFFFFFFF80000000 is -2147483648 and passes, 0xFFFFFFFF7FFFFFFF
  // is one less and fails, and 0xFFFFFFFF is 4294967295 and fails, though truncation would turn it
  // into -1.
  const Case cases[] = {
      {0x7FFFFFFF, INT32_MAX},
      {0xFFFFFFFF80000000ULL, INT32_MIN},
      {0xFFFFFFFFFFFFFFFFULL, -1},
      {0x80000000, std::nullopt},
      {0xFFFFFFFF7FFFFFFFULL, std::nullopt},
      {0xFFFFFFFF, std::nullopt},  // -1 written as an unsigned 32-bit varint
      {0x8000000000000000ULL, std::nullopt},
      {0x100000000ULL, std::nullopt},
  };
  // The same rule in an int32 field, an enumeration field and an enumeration in a oneof.
  struct Place {
    uint32_t member;
    uint32_t field;
    // Fetches the decoded number from its place. It dereferences the member unchecked, so it may
    // be called only after decoding has succeeded.
    std::function<int32_t(const RendezvousMessage&)> read;
  };
  const Place places[] = {
      {20, 1, [](const RendezvousMessage& m) { return m.get<TestNatRequest>()->serial; }},
      {16, 1, [](const RendezvousMessage& m) { return m.get<Member16>()->code_1; }},
      {11, 5,
       [](const RendezvousMessage& m) {
         return std::get<punch_hole_response::Code5>(*m.get<PunchHoleResponse>()->choice).value;
       }},
  };
  for (const Place& place : places) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << "member " << place.member << " varint " << c.varint);
      // Built from the inside out, because the frame needs the length of the finished body.
      Bytes body;
      test_wire::put_tag(body, place.field, 0);
      test_wire::put_varint(body, c.varint);
      Bytes frame;
      test_wire::put_delimited(frame, place.member, body);
      auto r = decode(frame);
      if (!c.value) {
        ASSERT_FALSE(r.ok());
        EXPECT_THAT(r.error().message(), ::testing::EndsWith("int32 value out of range"));
        continue;
      }
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(place.read(*r), *c.value);
      EXPECT_EQ(encoded(*r), frame);  // negative codes take 10 bytes back
    }
  }
}

TEST(RendezvousDecodeTest, BoolIsAnyNonZeroVarintAndUint64TakesAllBits) {
  EXPECT_EQ(decoded(hex("3A 02 10 02")), RendezvousMessage::of(Member7{.flag_2 = true}));
  // Decoding keeps only the truth value, so a bool sent as 2 is written back as 1 and the original
  // byte is lost.
  EXPECT_EQ(to_hex(encoded(decoded(hex("3A 02 10 02")))), "3A 02 10 01");
  // Only bit 63 is set. Narrowing the varint to 32 bits before testing it would read false.
  EXPECT_EQ(decoded(hex("3A 0B 10 80 80 80 80 80 80 80 80 80 01")),
            RendezvousMessage::of(Member7{.flag_2 = true}));
  // A plain bool has no presence: sent as false, it gives the same message as when it is not sent
  // at all.
  EXPECT_EQ(decoded(hex("3A 02 10 00")), RendezvousMessage::of(Member7{}));
  EXPECT_EQ(decoded(hex("62 02 22 00")),
            RendezvousMessage::of(FetchLocalAddr{.wrapped_uint_4 = WrappedUint64{}}));
  EXPECT_EQ(decoded(hex("62 0D 22 0B 08 80 80 80 80 80 80 80 80 80 01")),
            RendezvousMessage::of(FetchLocalAddr{.wrapped_uint_4 = WrappedUint64{1ULL << 63}}));
}

// ---- Groups and depth -----------------------------------------------------------------------

Bytes nested_groups(int levels) {
  Bytes out;
  for (int i = 0; i < levels; ++i) test_wire::put_tag(out, 42, 3);
  for (int i = 0; i < levels; ++i) test_wire::put_tag(out, 42, 4);
  return out;
}

TEST(RendezvousDecodeTest, GroupsAreSkippedAndNeverWrittenBack) {
  struct Case {
    const char* name;
    const char* bytes;
    RendezvousMessage expected;
  };
  // The contents of a group must not leak into the message around it: in 0B 08 07 0C 08 05 the
  // serial is 5, not 7. Values inside must also be read by their own type: in 0A 01 0C the 0C is
  // string data, not an end-group tag. In the last case 14 closes under number 2 a group opened
  // under number 1, so the numbers need not match.
  const Case cases[] = {
      {"an undeclared group inside a member", "A2 01 06 2B 08 01 2C 08 05",
       RendezvousMessage::of(TestNatRequest{.serial = 5})},
      {"a group under a declared number", "A2 01 04 0B 08 07 0C",
       RendezvousMessage::of(TestNatRequest{})},
      {"a group beside the value", "A2 01 06 0B 08 07 0C 08 05",
       RendezvousMessage::of(TestNatRequest{.serial = 5})},
      {"groups inside a group and every kind of value",
       "53 0B 0A 01 0C 15 01 02 03 04 0C 54 A2 01 00", RendezvousMessage::of(TestNatRequest{})},
      {"a group at the top of the frame", "0B 10 01 0C", RendezvousMessage{}},
      {"the next end-group tag at its level ends a group", "A2 01 02 0B 14",
       RendezvousMessage::of(TestNatRequest{})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = decode(hex(c.bytes));
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, c.expected);
    EXPECT_EQ(encoded(*r), encoded(c.expected));
  }
}

// The limit counts enclosing messages and groups together. A member takes one level and its first
// group none, so 100 groups use 1 + 99 = 100 levels and pass. Inside the update, which is level 2,
// 99 groups use 2 + 98 = 100.
TEST(RendezvousDecodeTest, NestingBeyondOneHundredLevelsFails) {
  // At the top, the skipped group itself is no level; each group inside it is one.
  EXPECT_TRUE(decode(nested_groups(101)).ok());
  EXPECT_THAT(decode_failure(nested_groups(102)), ::testing::EndsWith("groups nested too deeply"));
  // Inside a member (level 1) and inside a nested message of a member (level 2).
  auto in_member = [](int levels) {
    Bytes frame;
    test_wire::put_delimited(frame, 20, nested_groups(levels));
    return frame;
  };
  auto in_update = [](int levels) {
    Bytes response, frame;
    test_wire::put_delimited(response, 2, nested_groups(levels));
    test_wire::put_delimited(frame, 21, response);
    return frame;
  };
  EXPECT_TRUE(decode(in_member(100)).ok());
  EXPECT_THAT(decode_failure(in_member(101)), ::testing::EndsWith("groups nested too deeply"));
  EXPECT_TRUE(decode(in_update(99)).ok());
  EXPECT_THAT(decode_failure(in_update(100)), ::testing::EndsWith("groups nested too deeply"));
  // Many groups one after the other are no nesting at all.
  Bytes flat;
  // The depth has to fall again when a group ends; a counter that only rose would refuse this
  // frame.
  for (int i = 0; i < 1000; ++i) {
    const Bytes g = nested_groups(1);
    flat.insert(flat.end(), g.begin(), g.end());
  }
  EXPECT_TRUE(decode(flat).ok());
}

// ---- Unknown fields -------------------------------------------------------------------------

TEST(RendezvousDecodeTest, UnknownFieldsAreWrittenAfterTheKnownOnesInTheirOwnOrder) {
  // A varint field 1 of the message read before its member is written after it.
  const RendezvousMessage m = decoded(hex("08 05 AA 01 02 08 07"));
  EXPECT_TRUE(m.holds<TestNatResponse>());
  EXPECT_EQ(m.unknown_fields, unknown_varint(1, 5));
  // The output differs from the input on purpose: arrival order between known and unknown fields
  // is not kept.
  EXPECT_EQ(to_hex(encoded(m)), "AA 01 02 08 07 08 05");

  // Field 1 of TestNatResponse under wire type 2 is not `port`.
  const RendezvousMessage r = decoded(hex("AA 01 07 0A 01 7A 12 02 08 01"));
  const TestNatResponse& response = *r.get<TestNatResponse>();
  EXPECT_EQ(response.port, 0);
  EXPECT_EQ(response.unknown_fields.numbers(), (std::vector<uint32_t>{1}));
  EXPECT_EQ(response.unknown_fields.length_delimited(1), (std::vector<Bytes>{{'z'}}));
  EXPECT_EQ(to_hex(encoded(r)), "AA 01 07 12 02 08 01 0A 01 7A");

  // Mixed arrival: numbers ascending, then fixed32, fixed64, varint, length-delimited.
  const RendezvousMessage mixed =
      decoded(hex("A2 01 17 4A 01 78 48 01 4D 04 03 02 01 40 02 49 08 07 06 05 04 03 02 01 48 03"));
  // Field 8 arrived in the middle and moves to the front. The two varints of field 9, 1 and 3,
  // arrived with other values between them and end up side by side, still in arrival order.
  EXPECT_EQ(to_hex(encoded(mixed)),
            "A2 01 17 40 02 4D 04 03 02 01 49 08 07 06 05 04 03 02 01 48 01 48 03 4A 01 78");
}

TEST(RendezvousDecodeTest, ManyUnknownFieldsInDescendingOrderAreWrittenAscending) {
  // Arrival order is the worst case for keeping the store ordered while reading.
  auto frame_of = [](uint32_t count, bool descending) {
    Bytes frame;
    for (uint32_t i = 1; i <= count; ++i) {
      // For a count of 3 this gives 3, 2, 1 when descending. Each number is also used as the
      // value, so a value filed under the wrong number would show. Numbers that belong to members
      // are unknown here too, as a member needs wire type 2 and these are varints.
      const uint32_t n = descending ? count + 1 - i : i;
      test_wire::put_tag(frame, n, 0);
      test_wire::put_varint(frame, n);
    }
    return frame;
  };
  const RendezvousMessage m = decoded(frame_of(20000, true));
  EXPECT_EQ(m.unknown_fields.numbers().size(), 20000u);
  EXPECT_EQ(encoded(m), frame_of(20000, false));

  // Values added by hand land in the same places as decoded ones.
  UnknownFields by_hand;
  for (uint32_t n = 1000; n >= 1; --n) by_hand.add_varint(n, n);
  EXPECT_EQ(by_hand, decoded(frame_of(1000, true)).unknown_fields);
}

// ---- Encoding -------------------------------------------------------------------------------

TEST(RendezvousEncodeTest, RecordedSizesFollowTheMessageAndTakeNoPartInEquality) {
  RendezvousMessage m = RendezvousMessage::of(
      TestNatResponse{.port = 1, .config_update = ConfigUpdate{.rendezvous_servers = {"a"}}});
  const RendezvousMessage& view = m;
  const Bytes first = encoded(view);
  EXPECT_EQ(to_hex(first), "AA 01 07 08 01 12 03 12 01 61");
  EXPECT_EQ(m.recorded_size.value, first.size());
  // A recorded size covers the body without its own tag and length: 2 bytes for the port, 2 for
  // the update's tag and length, and 3 for the update's body make 7. The whole frame adds 3 more,
  // making 10.
  EXPECT_EQ(m.get<TestNatResponse>()->recorded_size.value, 7u);
  EXPECT_EQ(m.get<TestNatResponse>()->config_update->recorded_size.value, 3u);
  // The freshly built message has never been encoded, so this would fail if the recorded sizes
  // were compared.
  EXPECT_EQ(m, RendezvousMessage::of(TestNatResponse{
                   .port = 1, .config_update = ConfigUpdate{.rendezvous_servers = {"a"}}}));
  EXPECT_EQ(encoded(view), first);

  // A change between encodings is measured afresh.
  m.get<TestNatResponse>()->config_update->rendezvous_servers.push_back(std::string(200, 'x'));
  const Bytes second = encoded(m);
  EXPECT_EQ(second.size(), 3u + 2 + 4 + 3 + 3 + 200);
  EXPECT_EQ(decoded(second), m);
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
  // Asking for a type the message does not hold returns nothing and leaves the held member in
  // place; only a matching take empties the union.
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
  // 3 lies just past the last code and -1 below the first. Both give no value instead of being
  // cast to the enumeration.
  EXPECT_EQ(nat_type_from_code(3), std::nullopt);
  EXPECT_EQ(nat_type_from_code(-1), std::nullopt);
}

}  // namespace
}  // namespace zul_common::rendezvous

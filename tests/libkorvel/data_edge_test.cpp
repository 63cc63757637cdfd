// What the message reader accepts and refuses at the edges, in both reading modes: straight
// from the text ("t" before "c"), and from the payload held back when "c" came first.
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libs/zul_common/src/json/reader.h"
#include "src/ipc/data.h"
#include "tests/support/json_forms.h"

namespace libkorvel::ipc {
namespace {

namespace d = data;
namespace forms = test_support::json_forms;
using zul_common::Box;
using zul_common::config::Config;
using zul_common::config::Config2;
using zul_common::config::Socks5Server;
using zul_common::json::Newtype;
using Bytes = std::vector<uint8_t>;

// What reading one text must give.
struct Outcome {
  bool ok;
  // Left empty for a refusal and also for a text that only has to be readable. The comparison runs
  // only when this is set, so a row built with gives() checks more than one built with accept().
  std::optional<Data> value;  // when set, the value read must equal it
};
// A refusal carries no value, which keeps expect_outcome from looking inside a result that failed.
Outcome reject() {
  return {false, std::nullopt};
}
// Checks only that the text is read, not what it is read as. Rows using it need the value checked
// elsewhere if it matters, as the repeated "options" key is further down.
Outcome accept() {
  return {true, std::nullopt};
}
// Demands success and equality with v. Since the whole message is compared, members the text
// leaves out must come back with the values they have in v.
Outcome gives(Data v) {
  return {true, std::move(v)};
}

// One row of a table. The two outcomes are kept apart because a few texts are refused when read
// straight through but accepted when the payload was held back; most rows give one outcome for
// both.
struct Case {
  std::string text;
  Outcome direct;
  Outcome held_back;  // the same text with the message's "c" moved before its "t"
  // The usual form: one outcome that both reading modes must give.
  Case(std::string t, Outcome both) : text(std::move(t)), direct(both), held_back(both) {}
  // For texts on which the modes differ. The order matters, as both arguments have the same type:
  // first the outcome for the text as written, then the one for the text with "c" in front.
  Case(std::string t, Outcome direct, Outcome held_back)
      : text(std::move(t)), direct(std::move(direct)), held_back(std::move(held_back)) {}
};

// Reads one text and compares the result with what the row wants. The text is attached to each
// failure, because the tables are long and a failing row can't be told from its line alone.
void expect_outcome(const std::string& text, const Outcome& want) {
  auto r = decode_data(text);
  // A mismatch leaves this helper at once, so a failed result is not dereferenced below. Only the
  // helper is left: the calling loop goes on with the next row.
  ASSERT_EQ(r.ok(), want.ok) << text;
  if (want.value) {
    EXPECT_TRUE(*r == *want.value) << text;
  }
}

// Runs each row twice, so a row added to a table tests both reading modes without further work.
void check(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    expect_outcome(c.text, c.direct);
    // Level 0 is the message itself; tags nested in its payload keep their order. For example
    // {"t":"NatType","c":-1} is read a second time as {"c":-1,"t":"NatType"}.
    const std::string held = forms::rewritten(c.text, 0, forms::Rewrite::HeldBack);
    expect_outcome(held, c.held_back);
  }
}

// {"t":name,"c":payload}
std::string msg(std::string_view name, std::string_view payload) {
  // Both parts are pasted in unescaped, so the payload must already be JSON text. This also lets a
  // row pass a broken payload, such as a list with a trailing comma, through to the reader
  // unchanged.
  return std::string(R"({"t":")") + std::string(name) + R"(","c":)" + std::string(payload) + "}";
}

// Builds the value side of a SyncConfig row. The pair holds Config first and Config2 second, the
// same order as the two elements of the JSON array.
Data sync(Config c, Config2 c2) {
  return d::SyncConfig{Box<d::ConfigPair>({std::move(c), std::move(c2)})};
}
// For rows that vary only the second record; the first stays at its defaults, matching the {} that
// config2_msg writes for it.
Data sync2(Config2 c2) {
  return sync(Config{}, std::move(c2));
}
// The counterpart for rows that vary only the first record, matching config_msg.
Data sync1(Config c) {
  return sync(std::move(c), Config2{});
}
// All other members stay at their defaults, so a comparison with this value also shows that
// reading nat_type disturbed nothing else.
Config2 with_nat(int32_t n) {
  Config2 c;
  c.nat_type = n;
  return c;
}

// Covers the tag first. It may be a string or a one-member object holding null, but the object is
// refused as the first element of the array form. The array form needs both elements, so ["Close"]
// fails although {"t":"Close"} is read. Names are matched with their case. White space may follow
// the message, any other character may not.
TEST(DataEdgeTest, MessageTagAndPayload) {
  // A variant without payload takes a missing or null "c" but not {}. An optional payload that is
  // missing reads as empty, while Theme and FS need theirs. Tuples must have their exact length:
  // SwitchSidesUuid takes three elements, the last possibly null, and refuses two or four. UserSid
  // refuses -1 and 1.0, while NatType takes -1. RemoveTrustedDevices takes text as bytes, so "abc"
  // becomes 97, 98, 99, but RawMessage takes only numbers up to 255. A repeated key in Options
  // keeps the later value.
  check({
      {R"({"t":"Close"})", gives(d::Close{})},
      {R"({"t":"Close","c":null})", gives(d::Close{})},
      {R"(["Close",null])", gives(d::Close{})},
      {R"({"t":{"Close":null}})", gives(d::Close{})},
      {R"(["Close"])", reject()},
      {R"({"t":"Close","c":{}})", reject()},
      {R"({"t":"close"})", reject()},
      {R"({"t":{"Close":null,"Test":null}})", reject()},
      {R"({"t":{"Close":0}})", reject()},
      {R"([{"Close":null},null])", reject()},
      {R"({"t":7})", reject()},
      {R"({"t":"NatType"})", gives(d::NatType{})},
      {"{\"t\":\"Close\"}  \n\r\t", gives(d::Close{})},
      {R"({"t":"Close"}x)", reject()},
      {R"({"t":"Close"},)", reject()},
      // The variants' own edge cases.
      {R"({"t":"SyncConfig"})", gives(d::SyncConfig{})},
      {R"({"t":"SyncConfig","c":null})", gives(d::SyncConfig{})},
      {R"(["SyncConfig",null])", gives(d::SyncConfig{})},
      {R"({"t":"Theme"})", reject()},
      {R"({"t":"FS"})", reject()},
      {R"({"t":"SwitchSidesUuid","c":["a","b",null]})",
       gives(d::SwitchSidesUuid{{{"a", "b", std::nullopt}}})},
      {R"({"t":"SwitchSidesUuid","c":["a","b"]})", reject()},
      {R"({"t":"SwitchSidesUuid","c":["a","b",null,null]})", reject()},
      {R"({"t":"SwitchSidesUuid","c":["a","b",null,]})", reject()},
      {R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,)"
       R"("result":{"Err":"x"}}})",
       gives(d::ReadJobInitResult{1, 2, true, 3, Newtype<"Err", std::string>{"x"}})},
      {R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,)"
       R"("result":{"Ok":"x"}}})",
       reject()},
      {R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,)"
       R"("result":"Ok"}})",
       reject()},
      {R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,)"
       R"("result":{"Ok":[],"Err":"x"}}})",
       reject()},
      {R"({"t":"NatType","c":-1})", gives(d::NatType{-1})},
      {R"({"t":"UserSid","c":-1})", reject()},
      {R"({"t":"UserSid","c":1.0})", reject()},
      {R"({"t":"Fs"})", reject()},
      {R"({"t":"syncconfig"})", reject()},
      {R"({"t":"RemoveTrustedDevices","c":["abc",[1]]})",
       gives(
           d::RemoveTrustedDevices{std::vector<zul_common::json::ByteBuffer>{{97, 98, 99}, {1}}})},
      {R"({"t":"RawMessage","c":"abc"})", reject()},
      {R"({"t":"RawMessage","c":[300]})", reject()},
      {R"({"t":"Options","c":{"a":"1","a":"2"}})",
       gives(d::Options{std::map<std::string, std::string>{{"a", "2"}}})},
      // Options is a plain string map: a value of another kind fails the message.
      {R"({"t":"Options","c":{"a":1}})", reject()},
      {R"({"t":"ChatMessage","c":{"text":"a	b"}})", reject()},  // raw tab
      {R"({"t":"ChatMessage","c":{"text":"a\tb"}})", gives(d::ChatMessage{"a\tb"})},
  });
}

// Login has no defaults when read: leaving out any one of the listed fields fails the message. The
// order of members is free, unknown ones are skipped, and a list of the values in field order is
// refused.
TEST(DataEdgeTest, LoginNeedsEveryFieldFromAnObject) {
  // Each name is paired with its value as JSON text, so strings carry their own quotes. The values
  // must agree with the Login built below.
  const std::vector<std::pair<std::string, std::string>> fields = {
      {"id", "1"},
      {"is_file_transfer", "false"},
      {"is_view_camera", "false"},
      {"is_terminal", "false"},
      {"peer_id", R"("p")"},
      {"name", R"("n")"},
      {"avatar", R"("")"},
      {"authorized", "true"},
      {"port_forward", R"("")"},
      {"keyboard", "true"},
      {"clipboard", "false"},
      {"audio", "false"},
      {"file", "false"},
      {"file_transfer_enabled", "false"},
      {"restart", "false"},
      {"recording", "false"},
      {"block_input", "false"},
      {"privacy_mode", "false"},
      {"from_switch", "false"},
  };
  // Writes the Login object with one field left out, in either order, and with an optional further
  // member. Passing fields.size() as skip leaves out nothing, since no index reaches it.
  const auto object = [&](size_t skip, bool reversed, std::string extra) {
    std::vector<std::string> members;
    for (size_t i = 0; i < fields.size(); ++i)
      if (i != skip) members.push_back("\"" + fields[i].first + "\":" + fields[i].second);
    if (reversed) std::reverse(members.begin(), members.end());
    // Inserted after the reversal, so it lands as the fourth member in both orders. That puts it
    // among the known fields rather than at an end, and needs at least three members before it.
    if (!extra.empty()) members.insert(members.begin() + 3, extra);
    std::string out = "{";
    // The string holds just the opening brace before the first member, so a length above 1 means
    // that a comma is due.
    for (const std::string& m : members) out += (out.size() > 1 ? "," : "") + m;
    return out + "}";
  };
  // Only the members whose table value is not false or an empty string are set; the rest rely on
  // the defaults of Login being exactly those.
  d::Login want;
  want.id = 1;
  want.peer_id = "p";
  want.name = "n";
  want.authorized = true;
  want.keyboard = true;
  // The nested "id" inside "extra" does not count as a repeat, because it belongs to another
  // object. A second "id" at the top level is refused even though its value is the same.
  std::vector<Case> cases = {
      {msg("Login", object(fields.size(), false, "")), gives(want)},
      {msg("Login", object(fields.size(), true, R"("extra":[{"id":2}])")), gives(want)},
      {msg("Login", object(fields.size(), false, R"("id":1)")), reject()},
      {msg("Login", R"([1,false,false,false,"p","n","",true,"",true,false,false,false,false,)"
                    R"(false,false,false,false,false])"),
       reject()},
  };
  // One row for each field, each missing only that field, so a member that silently gained a
  // default shows up here by its absence in the reported text.
  for (size_t skip = 0; skip < fields.size(); ++skip)
    cases.push_back({msg("Login", object(skip, false, "")), reject()});
  check(cases);
}

// The block's bytes are left out when writing and skipped when reading, so a block comes back from
// a message with empty data whatever was put in.
TEST(DataEdgeTest, FileBlockDataIsNeverCarried) {
  // The two bytes are there to show that they do not reach the text.
  d::FileBlockFromCM block{1, 2, {7, 8}, true, 3};
  EXPECT_EQ(encode_data(block),
            R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":true,"conn_id":3}})");
  // A "data" member is treated like an unknown one: even a string where bytes would be expected is
  // no error, and the value read has none. The other members are still required, as the row
  // without "conn_id" shows.
  check({
      {msg("FileBlockFromCM",
           R"({"id":1,"file_num":2,"data":[1,2],"compressed":true,"conn_id":3})"),
       gives(d::FileBlockFromCM{1, 2, {}, true, 3})},
      {msg("FileBlockFromCM", R"({"id":1,"file_num":2,"data":"not bytes","compressed":true,)"
                              R"("conn_id":3})"),
       gives(d::FileBlockFromCM{1, 2, {}, true, 3})},
      {msg("FileBlockFromCM", R"({"id":1,"file_num":2,"compressed":true})"), reject()},
  });
}

// Returns text, while keyboard:: still names the scope with the alternatives: a name in front of
// :: is looked up among namespaces and types only, so this function does not hide it. The same
// holds for mouse below.
std::string keyboard(std::string_view sub) {
  return msg("Keyboard", sub);
}
std::string mouse(std::string_view sub) {
  return msg("Mouse", sub);
}

// The nested enumerations follow the message's own rules for tags and payloads. Most rows break
// one rule at a time, and the valid neighbours show where the border lies.
TEST(DataEdgeTest, KeyboardMouseAndControl) {
  // Shared by the three accepted spellings of a variant without payload: no "c", a null "c", and
  // the array form.
  const Data refresh = d::Mouse{DataMouse(mouse::Refresh{})};
  // Coordinates must fit 32 signed bits: 2147483648 is one too many and fails, -2147483648 just
  // fits. A button is a bare name or an object such as {"Left":null}, and does not take the "t"
  // form. Resolution is read by member name, so its order is free and "scale" is skipped, but a
  // missing "maxy", a repeated "minx" or a plain list fails.
  check({
      {mouse(R"({"t":"Refresh"})"), gives(refresh)},
      {mouse(R"({"t":"Refresh","c":null})"), gives(refresh)},
      {mouse(R"(["Refresh",null])"), gives(refresh)},
      {mouse(R"({"t":"Refresh","c":0})"), reject()},
      {mouse(R"({"t":"Refresh","c":{}})"), reject()},
      {mouse(R"({"t":"ScrollX"})"), reject()},
      {keyboard(R"({"t":"KeyDown"})"), reject()},
      {mouse(R"({"t":"MoveTo","c":[1]})"), reject()},
      {mouse(R"({"t":"MoveTo","c":[1,2,3]})"), reject()},
      {mouse(R"({"t":"MoveTo","c":[1,2]})"), gives(d::Mouse{DataMouse(mouse::MoveTo{{{1, 2}}})})},
      {mouse(R"({"t":"MoveTo","c":[2147483648,0]})"), reject()},
      {mouse(R"({"t":"MoveTo","c":[-2147483648,0]})"),
       gives(d::Mouse{DataMouse(mouse::MoveTo{{{INT32_MIN, 0}}})})},
      {mouse(R"({"t":"ScrollY","c":1.5})"), reject()},
      {mouse(R"({"t":"Down","c":"left"})"), reject()},
      {mouse(R"({"t":"Down","c":{"Left":null}})"),
       gives(d::Mouse{DataMouse(mouse::Down{quillo::MouseButton::Left})})},
      {mouse(R"({"t":"Down","c":{"t":"Left"}})"), reject()},
      {msg("Control", R"({"t":"Resolution","c":{"maxy":4,"miny":3,"maxx":2,"minx":1,"scale":2}})"),
       gives(d::Control{DataControl(control::Resolution{1, 2, 3, 4})})},
      {msg("Control", R"({"t":"Resolution","c":{"miny":3,"maxx":2,"minx":1}})"), reject()},
      {msg("Control", R"({"t":"Resolution","c":{"minx":1,"maxx":2,"miny":3,"maxy":4,"minx":1}})"),
       reject()},
      {msg("Control", R"({"t":"Resolution","c":[1,2,3,4]})"), reject()},
      {msg("KeyboardResponse", R"({"t":"GetKeyState","c":1})"), reject()},
      {keyboard(R"({"t":"GetKeyState","c":true})"), reject()},
      {keyboard(R"({"t":"keydown","c":"Shift"})"), reject()},
      {keyboard(R"({"t":"KeyDown","c":"Shift"})"),
       gives(d::Keyboard{
           DataKeyboard(keyboard::KeyDown{quillo::Key(zul_common::json::Unit<"Shift">{})})})},
      {keyboard(R"({"t":"Sequence","c":5})"), reject()},
  });
  // maxx is written before miny.
  EXPECT_EQ(encode_data(d::Control{DataControl(control::Resolution{1, 2, 3, 4})}),
            R"({"t":"Control","c":{"t":"Resolution","c":{"minx":1,"maxx":2,"miny":3,"maxy":4}}})");
}

std::string portable(std::string_view sub) {
  return msg("DataPortableService", sub);
}

// A variant with an optional payload is compared here with variants that require one: ConnCount
// may leave out its "c", AuthResult and Key may not.
TEST(DataEdgeTest, PortableService) {
  // The message alternative wraps an inner enumeration of the same name, hence the two layers.
  // ConnCount without an argument holds no number, which is a different value from a count of
  // zero.
  const Data no_count =
      d::DataPortableService{ipc::DataPortableService(portable_service::ConnCount{})};
  // The writer spells the empty count out as null; the reader also takes the form without "c", as
  // the first row below shows.
  EXPECT_EQ(encode_data(no_count), portable(R"({"t":"ConnCount","c":null})"));
  // Mouse takes exactly six elements. The second is signed and accepts -1; the fourth is unsigned
  // 32-bit, so both -1 and 4294967296 fail. Byte lists here must be numbers below 256, and text in
  // their place is refused. The row with accept() is the valid neighbour of the five-element and
  // seven-element ones.
  check({
      {portable(R"({"t":"ConnCount"})"), gives(no_count)},
      {portable(R"({"t":"ConnCount","c":null})"), gives(no_count)},
      {portable(R"({"t":"ConnCount","c":-1})"), reject()},
      {portable(R"({"t":"Ping","c":null})"),
       gives(d::DataPortableService{ipc::DataPortableService(portable_service::Ping{})})},
      {portable(R"({"t":"Ping","c":{}})"), reject()},
      {portable(R"({"t":"AuthResult"})"), reject()},
      {portable(R"({"t":"AuthResult","c":"true"})"), reject()},
      {portable(R"({"t":"AuthToken","c":1})"), reject()},
      {portable(R"({"t":"Key"})"), reject()},
      {portable(R"({"t":"Mouse","c":[[],0,"s",0,false]})"), reject()},
      {portable(R"({"t":"Mouse","c":[[],0,"s",0,false,false,0]})"), reject()},
      {portable(R"({"t":"Mouse","c":[[],0,"s",0,false,false]})"), accept()},
      {portable(R"({"t":"Mouse","c":[[],0,"s",-1,false,false]})"), reject()},
      {portable(R"({"t":"Mouse","c":[[],0,"s",4294967296,false,false]})"), reject()},
      {portable(R"({"t":"Mouse","c":[[],-1,"s",0,false,false]})"),
       gives(d::DataPortableService{ipc::DataPortableService(
           portable_service::Mouse{{{Bytes{}, -1, "s", 0u, false, false}}})})},
      {portable(R"({"t":"Mouse","c":["ab",0,"s",0,false,false]})"), reject()},
      {portable(R"({"t":"Key","c":"abc"})"), reject()},
      {portable(R"({"t":"Key","c":[256]})"), reject()},
      {portable(R"({"t":"Pointer","c":[[9],1]})"),
       gives(d::DataPortableService{
           ipc::DataPortableService(portable_service::Pointer{{{Bytes{9}, 1}}})})},
      {portable(R"({"t":"Pointer","c":[[9]]})"), reject()},
  });
}

std::string whiteboard_msg(std::string_view payload) {
  return msg("Whiteboard", payload);
}
// The key "k" matches the one cursor_msg writes, so a difference found in the comparison comes
// from the cursor record.
Data cursor_event(whiteboard::Cursor c) {
  return d::Whiteboard{
      std::pair<std::string, whiteboard::CustomEvent>{"k", whiteboard::custom_event::Cursor{c}}};
}
// Places the record two tags deep, inside the event and the whiteboard message, so rows need to
// spell out only the part they test.
std::string cursor_msg(std::string_view record) {
  return whiteboard_msg(R"(["k",{"t":"Cursor","c":)" + std::string(record) + "}]");
}

// Both messages carry an enumeration inside an array rather than directly under "c". Even there a
// variant without payload needs its tagged or array form: the bare names "Exit" and "OffUnknown"
// are refused.
TEST(DataEdgeTest, WhiteboardAndPrivacyModeState) {
  const Data exit = d::Whiteboard{
      std::pair<std::string, whiteboard::CustomEvent>{"k", whiteboard::custom_event::Exit{}}};
  const Data off_unknown =
      d::PrivacyModeState{std::tuple{3, privacy_mode::PrivacyModeState::OffUnknown, "s"}};
  // The cursor record's own "t" is skipped on reading, so "Other" or even 5 is accepted, and the
  // array form has no place for it. Its other members are required and may not repeat. The color
  // is unsigned and the buttons signed, so 4294967295 and -1 are each taken only in the right one.
  // For a float, 1e39 is beyond the range and reads as infinity, while 2.5e-50 is too small and
  // reads as zero.
  check({
      {cursor_msg(R"({"x":1,"y":2,"argb":0,"btns":0,"text":"a"})"),
       gives(cursor_event({1, 2, 0, 0, "a"}))},
      {cursor_msg(R"({"t":"Other","x":1,"y":2,"argb":0,"btns":0,"text":"a"})"),
       gives(cursor_event({1, 2, 0, 0, "a"}))},
      {cursor_msg(R"({"x":1,"t":5,"y":2,"argb":0,"btns":0,"text":"a"})"),
       gives(cursor_event({1, 2, 0, 0, "a"}))},
      {cursor_msg(R"([1,2,0,0,"x"])"), gives(cursor_event({1, 2, 0, 0, "x"}))},
      {cursor_msg(R"(["Cursor",1,2,0,0,"x"])"), reject()},
      {cursor_msg(R"([1,2,0,0])"), reject()},
      {cursor_msg(R"({"x":1,"y":2,"argb":0,"btns":0})"), reject()},
      {cursor_msg(R"({"x":1,"y":2,"argb":0,"btns":0,"text":"a","size":2})"),
       gives(cursor_event({1, 2, 0, 0, "a"}))},
      {cursor_msg(R"({"x":1,"y":2,"argb":0,"btns":0,"text":"a","x":1})"), reject()},
      {cursor_msg(R"({"x":1,"y":2,"argb":4294967295,"btns":-1,"text":"a"})"),
       gives(cursor_event({1, 2, 4294967295u, -1, "a"}))},
      {cursor_msg(R"({"x":1,"y":2,"argb":-1,"btns":0,"text":"a"})"), reject()},
      {cursor_msg(R"({"x":null,"y":2,"argb":0,"btns":0,"text":"a"})"), reject()},
      {cursor_msg(R"({"x":1e39,"y":2.5e-50,"argb":0,"btns":0,"text":"a"})"),
       gives(cursor_event({INFINITY, 0, 0, 0, "a"}))},
      {whiteboard_msg(R"(["k",{"t":"Exit"}])"), gives(exit)},
      {whiteboard_msg(R"(["k",{"t":"Exit","c":null}])"), gives(exit)},
      {whiteboard_msg(R"(["k",["Exit",null]])"), gives(exit)},
      {whiteboard_msg(R"(["k",{"t":"Cursor"}])"), reject()},
      {whiteboard_msg(R"(["k"])"), reject()},
      {whiteboard_msg(R"(["k","Exit"])"), reject()},
      {msg("PrivacyModeState", R"([3,{"t":"OffUnknown"},"s"])"), gives(off_unknown)},
      {msg("PrivacyModeState", R"([3,["OffUnknown",null],"s"])"), gives(off_unknown)},
      {msg("PrivacyModeState", R"([3,"OffUnknown","s"])"), reject()},
      {msg("PrivacyModeState", R"([3,{"t":"OffUnknown"}])"), reject()},
      {msg("PrivacyModeState", R"([3,{"t":"offunknown"},"s"])"), reject()},
      {msg("PrivacyModeState", R"([3,{"t":"OffUnknown","c":{}},"s"])"), reject()},
  });
  // NaN is written as null, which no reader takes back.
  const std::string nan = encode_data(cursor_event({NAN, 0, 0, 0, "a"}));
  // Shows the written record in full: its own "t" comes first, and a whole float keeps its decimal
  // part, so zero is written as 0.0.
  EXPECT_EQ(nan, cursor_msg(R"({"t":"Cursor","x":null,"y":0.0,"argb":0,"btns":0,"text":"a"})"));
  EXPECT_FALSE(decode_data(nan));
}

std::string sync_msg(std::string_view pair) {
  return msg("SyncConfig", pair);
}
// A SyncConfig message whose Config2 object is `config2` (after a default Config).
std::string config2_msg(std::string_view config2) {
  // The empty object stands for a Config with each member at its default, which is what sync2 puts
  // in the expected value.
  return sync_msg("[{}," + std::string(config2) + "]");
}
// Here the second record is the empty one, to be compared with sync1.
std::string config_msg(std::string_view config) {
  return sync_msg("[" + std::string(config) + ",{}]");
}

// These records forgive more than the rest of the message: missing members, and in many cases
// values of the wrong kind, become defaults. The pair around them stays strict and must have
// exactly two elements, each an object or a list.
TEST(DataEdgeTest, ConfigurationRecords) {
  // The value expected of the list ["abc",1]: elements fill the members in order, and those beyond
  // the end of the list keep their defaults.
  Config2 abc;
  abc.rendezvous_server = "abc";
  abc.nat_type = 1;
  // A proxy that is present with empty members, which is not equal to no proxy at all. "socks":{}
  // and "socks":[] give this value, "socks":null gives a plain Config2.
  Config2 empty_proxy;
  empty_proxy.socks = Socks5Server{};
  // With "a" given as true and then false, the later value stands; a repeated record member, in
  // contrast, fails the message.
  Config keys;
  keys.keys_confirmed = {{"a", false}};
  Config id_only;
  id_only.id = "x";
  // A number for "id" or text for "nat_type" falls back to the default. One bad element drops the
  // whole member: {"a":true,"b":1} gives no confirmed keys at all. An object or list in place of a
  // simple value differs by mode: "id":{} fails when read directly and becomes the default when
  // held back. A proxy of the wrong kind fails in both modes. Lists may be shorter than the record
  // but not longer.
  check({
      {sync_msg(R"([{},{}])"), gives(sync(Config{}, Config2{}))},
      {sync_msg(R"([[],[]])"), gives(sync(Config{}, Config2{}))},
      {sync_msg(R"([[],["abc",1]])"), gives(sync2(abc))},
      {sync_msg(R"([{}])"), reject()},
      {sync_msg(R"([{},{},{}])"), reject()},
      {sync_msg(R"({})"), reject()},
      {sync_msg(R"([{},{},])"), reject()},
      {sync_msg(R"([null,{}])"), reject()},
      {sync_msg(R"(["x",{}])"), reject()},
      // Config
      {config_msg(R"({"id":"x"})"), gives(sync1(id_only))},
      {config_msg(R"(["x"])"), gives(sync1(id_only))},
      {config_msg(R"(["x","","","",[[],[]],false,{},null])"), reject()},
      {config_msg(R"({"nat_type":1,"other":[{}]})"), gives(sync1(Config{}))},
      {config_msg(R"({"salt":"a","salt":"a"})"), reject()},
      {config_msg(R"({"id":5,"salt":null,"key_confirmed":"yes"})"), gives(sync1(Config{}))},
      {config_msg(R"({"key_pair":[[1,2,3]]})"), gives(sync1(Config{}))},
      {config_msg(R"({"key_pair":[[1],[256]]})"), gives(sync1(Config{}))},
      {config_msg(R"({"key_pair":[[1],[2],[3]]})"), gives(sync1(Config{}))},
      {config_msg(R"({"key_pair":"x"})"), gives(sync1(Config{}))},
      {config_msg(R"({"keys_confirmed":{"a":true,"a":false}})"), gives(sync1(keys))},
      {config_msg(R"({"keys_confirmed":{"a":true,"b":1}})"), gives(sync1(Config{}))},
      {config_msg(R"({"keys_confirmed":[true]})"), gives(sync1(Config{}))},
      {config_msg(R"({"id":{}})"), reject(), gives(sync1(Config{}))},
      {config_msg(R"({"key_confirmed":[true]})"), reject(), gives(sync1(Config{}))},
      {config_msg(R"({"id":"x","id":"x"})"), reject()},
      {config_msg(R"({"id":"x",})"), reject()},
      // Config2
      {config2_msg(R"({"nat_type":"1"})"), gives(sync2(Config2{}))},
      {config2_msg(R"({"nat_type":1.5})"), gives(sync2(Config2{}))},
      {config2_msg(R"({"nat_type":4294967296})"), gives(sync2(Config2{}))},
      {config2_msg(R"({"nat_type":-2147483648})"), gives(sync2(with_nat(INT32_MIN)))},
      {config2_msg(R"({"nat_type":null})"), gives(sync2(Config2{}))},
      {config2_msg(R"({"serial":[1]})"), reject(), gives(sync2(Config2{}))},
      {config2_msg(R"({"unlock_pin":{"a":1}})"), reject(), gives(sync2(Config2{}))},
      {config2_msg(R"({"socks":"none"})"), reject()},
      {config2_msg(R"({"socks":5})"), reject()},
      {config2_msg(R"({"socks":true})"), reject()},
      {config2_msg(R"({"socks":{}})"), gives(sync2(empty_proxy))},
      {config2_msg(R"({"socks":[]})"), gives(sync2(empty_proxy))},
      {config2_msg(R"({"socks":null})"), gives(sync2(Config2{}))},
      {config2_msg(R"({"socks":["a","b","c","d"]})"), reject()},
      {config2_msg(R"({"socks":{"proxy":"a","proxy":"b"}})"), reject()},
      {config2_msg(R"({"socks":{"proxy":[1]}})"), reject(), gives(sync2(empty_proxy))},
      {config2_msg(R"({"options":{"a":"1","a":"2"}})"), accept()},
      {config2_msg(R"({"options":{"a":"1","b":2}})"), gives(sync2(Config2{}))},
      {config2_msg(R"({"options":"x"})"), gives(sync2(Config2{}))},
      {config2_msg(R"({"nat_type":1,"nat_type":1})"), reject()},
      {config2_msg(R"(["abc",1,0,"","",null,{},"extra"])"), reject()},
      // Socks5Server
      {msg("Socks", R"({"proxy":5,"username":"u"})"), gives(d::Socks{Socks5Server{"", "u", ""}})},
      {msg("Socks", R"(["p","u","w"])"), gives(d::Socks{Socks5Server{"p", "u", "w"}})},
      {msg("Socks", R"(["p","u","w","x"])"), reject()},
      {msg("Socks", R"("p")"), reject()},
      {msg("Socks", R"({})"), gives(d::Socks{Socks5Server{}})},
      {msg("SocksWs", R"([null,"Y"])"),
       gives(d::SocksWs{Box<d::SocksWsPair>({std::nullopt, "Y"})})},
      {msg("SocksWs", R"([{"username":"u"},"Y"])"),
       gives(d::SocksWs{Box<d::SocksWsPair>({Socks5Server{"", "u", ""}, "Y"})})},
      {msg("SocksWs", R"(["p","Y"])"), reject()},
      {msg("SocksWs", R"([null,5])"), reject()},
      {msg("SocksWs", R"([null])"), reject()},
  });
  // The row above only asks that a repeated option be readable, so its value is looked at here.
  auto options = decode_data(config2_msg(R"({"options":{"a":"1","a":"2"}})"));
  ASSERT_TRUE(options);
  // The first star opens the optional payload and the second the box around the pair. The
  // reference points into the decoded message, which has to stay alive while it is used.
  const auto& pair = **std::get<d::SyncConfig>(*options).value;
  EXPECT_EQ(pair.second.options, (std::map<std::string, std::string>{{"a", "2"}}));
  // Written without "id" while it is empty, and read back with an empty id.
  const std::string text = encode_data(sync(Config{}, Config2{}));
  // Finding the text at position 0 makes this a test of how the message begins. An "id" written
  // first would stand between the brace and "enc_id", and the search would not match there.
  EXPECT_EQ(text.find(R"({"t":"SyncConfig","c":[{"enc_id":)"), 0u);
}

std::string fs_msg(std::string_view request) {
  return msg("FS", request);
}
// Most rows use CancelWrite because its single member leaves only the spelling of the request to
// vary.
Data cancel_write(int32_t id) {
  return d::FS{FS(fs::CancelWrite{id})};
}

// The requests nest a second tag and payload in the message, so "c" may come first at either
// level. The first row has it first in the message, the second in the request.
TEST(DataEdgeTest, FileSystemRequests) {
  // Payload objects are strict: "id" must be present once, as an integer that fits 32 signed bits,
  // so 5.0 and 5e0 fail and 2147483647 is the largest taken. Unknown members are skipped.
  // WriteBlock reads text as bytes, "AB" giving 65 and 66, but SendConfirm does not. The total
  // size may use all 64 unsigned bits. Each entry of "files" must have exactly three elements, and
  // a negative number in second place is refused.
  check({
      {R"({"c":{"t":"ReadDir","c":{"dir":"/x","include_hidden":true}},"t":"FS"})",
       gives(d::FS{FS(fs::ReadDir{"/x", true})})},
      {fs_msg(R"({"c":{"dir":"/x","include_hidden":true},"t":"ReadDir"})"),
       gives(d::FS{FS(fs::ReadDir{"/x", true})})},
      {fs_msg(R"(["CancelWrite",{"id":5}])"), gives(cancel_write(5))},
      {fs_msg(R"(["CancelWrite"])"), reject()},
      {fs_msg(R"([])"), reject()},
      {fs_msg(R"(["CancelWrite",{"id":5},0])"), reject()},
      {fs_msg(R"({"t":"CancelWrite","c":{"id":5},"x":[1,{"y":null}]})"), gives(cancel_write(5))},
      {fs_msg(R"({"t":"CancelWrite","c":{"id":5,"other":"z"}})"), gives(cancel_write(5))},
      {fs_msg(R"({"t":"CancelWrite","c":[5]})"), reject()},
      {fs_msg(R"({"t":"CancelWrite","c":null})"), reject()},
      {fs_msg(R"({"t":"CancelWrite"})"), reject()},
      {fs_msg(R"({"c":{"id":5}})"), reject()},
      {fs_msg(R"({"t":"cancelwrite","c":{"id":5}})"), reject()},
      {fs_msg(R"({"t":"CancelWrite","c":{}})"), reject()},
      {fs_msg(R"({"t":"CancelWrite","c":{"id":5,"id":6}})"), reject()},
      {fs_msg(R"({"t":"CancelWrite","t":"CancelWrite","c":{"id":5}})"), reject()},
      {fs_msg(R"({"t":{"CancelWrite":null},"c":{"id":5}})"), gives(cancel_write(5))},
      {fs_msg(R"({"t":{"CancelWrite":1},"c":{"id":5}})"), reject()},
      {fs_msg(R"([{"CancelWrite":null},{"id":5}])"), reject()},
      // Readings the writer never produces: {} for null in a held-back tag object is taken,
      // a variant index as tag never is.
      {fs_msg(R"({"t":{"CancelWrite":{}},"c":{"id":5}})"), reject(), gives(cancel_write(5))},
      {fs_msg(R"([6,{"id":5}])"), reject()},
      {fs_msg(R"({"t":"CancelWrite","c":{"id":2147483647}})"), gives(cancel_write(INT32_MAX))},
      {fs_msg(R"({"t":"CancelWrite","c":{"id":2147483648}})"), reject()},
      {fs_msg(R"({"t":"CancelWrite","c":{"id":5.0}})"), reject()},
      {fs_msg(R"({"t":"CancelWrite","c":{"id":5e0}})"), reject()},
      {fs_msg(R"({"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":-1}})"), reject()},
      {fs_msg(R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":"AB","compressed":false}})"),
       gives(d::FS{FS(fs::WriteBlock{1, 2, {65, 66}, false})})},
      {fs_msg(R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[],"compressed":false}})"),
       gives(d::FS{FS(fs::WriteBlock{1, 2, {}, false})})},
      {fs_msg(R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[256],"compressed":false}})"),
       reject()},
      {fs_msg(R"({"t":"SendConfirm","c":[]})"), gives(d::FS{FS(fs::SendConfirm{})})},
      {fs_msg(R"({"t":"SendConfirm","c":"AB"})"), reject()},
      {fs_msg(R"({"t":"NewWrite","c":{"path":"/d","id":7,"file_num":0,"files":[],)"
              R"("overwrite_detection":true,"total_size":18446744073709551615,"conn_id":-1}})"),
       gives(d::FS{FS(fs::NewWrite{"/d", 7, 0, {}, true, UINT64_MAX, -1})})},
      {fs_msg(R"({"t":"NewWrite","c":{"path":"/d","id":7,"file_num":0,"files":[["a",1]],)"
              R"("overwrite_detection":true,"total_size":1,"conn_id":-1}})"),
       reject()},
      {fs_msg(R"({"t":"NewWrite","c":{"path":"/d","id":7,"file_num":0,"files":[["a",1,2,3]],)"
              R"("overwrite_detection":true,"total_size":1,"conn_id":-1}})"),
       reject()},
      {fs_msg(R"({"t":"NewWrite","c":{"path":"/d","id":7,"file_num":0,"files":[["a",-1,2]],)"
              R"("overwrite_detection":true,"total_size":1,"conn_id":-1}})"),
       reject()},
  });
  // Text is accepted for this data only when reading; the writer puts out numbers.
  EXPECT_EQ(
      encode_data(d::FS{FS(fs::WriteBlock{1, 2, {65, 66}, false})}),
      fs_msg(R"({"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[65,66],"compressed":false}})"));
}

// Calls the request's own writer and reader without a message around it, choosing the mode by
// argument instead of by the order of the members.
TEST(DataEdgeTest, FileSystemRequestReadsTheSameInEitherMode) {
  const FS request = fs::Rename{3, "/d/a", "b"};
  std::string text;
  FS::serialize(request, text);
  EXPECT_EQ(text, R"({"t":"Rename","c":{"id":3,"path":"/d/a","new_name":"b"}})");
  auto doc = zul_common::json::parse(text);
  ASSERT_TRUE(doc);
  // Both modes read the same parsed document, so the first reading must leave it usable for the
  // second.
  for (auto mode : {zul_common::json::Mode::Direct, zul_common::json::Mode::HeldBack}) {
    auto r = FS::deserialize(doc->root(), mode);
    ASSERT_TRUE(r);
    EXPECT_TRUE(*r == request);
  }
  // Well-formed JSON that lacks "path" and "new_name", so the refusal comes from the request's
  // reader and not from the parser.
  auto bad = zul_common::json::parse(R"({"t":"Rename","c":{"id":3}})");
  EXPECT_FALSE(FS::deserialize(bad->root(), zul_common::json::Mode::Direct));
}

// Pins a few positions from start to end. A variant inserted or moved in front of one of them
// shifts its number: one more before Close would make it 8.
TEST(DataEdgeTest, IndexIsTheDeclarationOrder) {
  EXPECT_EQ(data_index(Data(d::Login{})), 0u);
  EXPECT_EQ(data_index(Data(d::Close{})), 7u);
  EXPECT_EQ(data_index(Data(d::SyncConfig{})), 18u);
  EXPECT_EQ(data_index(Data(d::SocksWs{})), 57u);
  EXPECT_EQ(data_index(Data(d::ControlPermissionsRemoteModify{})), 59u);
  // Asks by type, without a value, and is checked while compiling, so a shift here stops the build
  // instead of failing a run.
  static_assert(data_index_of<d::Options>() == 11);
}

}  // namespace
}  // namespace libkorvel::ipc

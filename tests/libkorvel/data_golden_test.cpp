// One row per variant of the message and of every enumeration carried in it: the exact text
// the encoder writes, and every other spelling of that text a peer may send.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "libs/zul_common/src/json/codec.h"
#include "src/ipc/data.h"
#include "tests/support/json_forms.h"

namespace libkorvel::ipc {
namespace {

namespace d = data;
namespace forms = test_support::json_forms;
using forms::Rewrite;
using zul_common::Box;
using zul_common::config::Config2;
using zul_common::config::Socks5Server;
using zul_common::json::Newtype;
using zul_common::json::Unit;
using Bytes = std::vector<uint8_t>;
using privacy_mode::PrivacyModeState;

// Whether the innermost enumeration of the row may leave its "c" out.
enum class Omit { No, Yes };

// The value and its text are written down independently, so encoder and decoder are each checked
// against the text and a mistake shared by both can't cancel out.
struct Golden {
  Data value;
  // The canonical spelling. The tests derive the other spellings from it, so it has to be a
  // complete and valid message.
  std::string text;
  // Concerns the last tagged object only; levels around it need their payload in any case. Yes
  // means the text stays readable without "c", not that the value stays the same: SystemInfo with
  // "info" would come back empty.
  Omit omit;
};

// Makes a key that has only a name, given as a template argument: key<"Tab">() is written as the
// plain string "Tab". Keys with a value of their own, Raw and Layout, are built in their rows and
// written as one-member objects.
template <zul_common::json::VariantName N>
quillo::Key key() {
  return quillo::Key(Unit<N>{});
}

// Messages around one alternative of a carried enumeration.
template <class A>
Data keyboard(A a) {
  // Each of the two wrappings adds a tag to the text. KeyDown with Tab becomes
  // {"t":"KeyDown","c":"Tab"} and then the payload of a message tagged Keyboard.
  return d::Keyboard{DataKeyboard(std::move(a))};
}
// The function shares its name with the scope of the alternatives, so a row can read
// mouse(mouse::ScrollX{5}). In front of :: only namespaces and types are considered, which keeps
// the two apart.
template <class A>
Data mouse(A a) {
  return d::Mouse{DataMouse(std::move(a))};
}
// The argument must be an alternative of the inner enumeration, not of the message enumeration
// that has one of the same name.
template <class A>
Data portable(A a) {
  return d::DataPortableService{ipc::DataPortableService(std::move(a))};
}
// The event is the second half of a pair, so its tag sits inside an array: ["k",{"t":"Clear"}].
// The fixed key "k" has to appear in the text of each row.
template <class A>
Data whiteboard_event(A a) {
  return d::Whiteboard{std::pair<std::string, whiteboard::CustomEvent>{"k", std::move(a)}};
}
// Takes the string by value and moves it into the tuple, whose element types are deduced from the
// three arguments.
Data privacy(int32_t n, PrivacyModeState s, std::string text) {
  // Two types share a name here: the unqualified one is the state itself, the one under d is the
  // message that carries it between a number and a text.
  return d::PrivacyModeState{std::tuple{n, s, std::move(text)}};
}
template <class A>
Data fs_request(A a) {
  return d::FS{FS(std::move(a))};
}

// Gives every member a value other than its default, so a member that the writer drops or the
// reader misses breaks the row. The row with a default pair covers the opposite end.
d::ConfigPair full_configs() {
  d::ConfigPair p;
  // An id that is not empty is written, and written first; the row with the default pair has no
  // "id" at all.
  p.first.id = "123456789";
  p.first.enc_id = "00abc";
  p.first.password = "01xyz";
  p.first.salt = "s4lt";
  // The lists differ in length and content, so swapped halves would show. 255 checks that bytes
  // are written as unsigned numbers.
  p.first.key_pair = {{1, 2, 255}, {0}};
  p.first.key_confirmed = true;
  // Listed out of order on purpose of the check: the text has "a" before "h:1", because the map
  // writes its keys sorted.
  p.first.keys_confirmed = {{"h:1", true}, {"a", false}};
  p.second.rendezvous_server = "rs.example:21116";
  p.second.nat_type = 2;
  p.second.serial = -7;
  p.second.unlock_pin = "1234";
  p.second.trusted_devices = "00tdlist";
  // The quote inside the password must be escaped, two levels down in the message.
  p.second.socks = Socks5Server{"socks5://127.0.0.1:1080", "u", "p\"w"};
  // An option with an empty value is still written, as "b":"".
  p.second.options = {{"allow-websocket", "Y"}, {"b", ""}};
  return p;
}

// Builds the whole table anew on each call, so no test can affect another through it. Rows are
// grouped by the enumeration they exercise. A variant added to one of the enumerations counted in
// the coverage test needs a row here, with the text as the encoder should write it; if its payload
// is optional, add one row with a value and one without.
std::vector<Golden> goldens() {
  // The values stand in the order of the members. From keyboard onward the flags alternate between
  // false and true, so two neighbours written or read in each other's place change the result.
  d::Login login{1,    true,  false, true,  "peer", "name", "avatar", true,  "pf", false,
                 true, false, true,  false, true,   false,  true,     false, true};
  return {
      // ---- Data ----
      {login,
       R"({"t":"Login","c":{"id":1,"is_file_transfer":true,"is_view_camera":false,)"
       R"("is_terminal":true,"peer_id":"peer","name":"name","avatar":"avatar","authorized":true,)"
       R"("port_forward":"pf","keyboard":false,"clipboard":true,"audio":false,"file":true,)"
       R"("file_transfer_enabled":false,"restart":true,"recording":false,"block_input":true,)"
       R"("privacy_mode":false,"from_switch":true}})",
       Omit::No},
      {d::ChatMessage{"hi \"you\"\n\x01/"},
       R"({"t":"ChatMessage","c":{"text":"hi \"you\"\n\u0001/"}})", Omit::No},
      {d::SwitchPermission{"file", true},
       R"({"t":"SwitchPermission","c":{"name":"file","enabled":true}})", Omit::No},
      {d::SystemInfo{"info"}, R"({"t":"SystemInfo","c":"info"})", Omit::Yes},
      {d::SystemInfo{}, R"({"t":"SystemInfo","c":null})", Omit::Yes},
      {d::ClickTime{-5}, R"({"t":"ClickTime","c":-5})", Omit::No},
      {d::MouseMoveTime{INT64_MAX}, R"({"t":"MouseMoveTime","c":9223372036854775807})", Omit::No},
      {d::Authorize{}, R"({"t":"Authorize"})", Omit::Yes},
      {d::Close{}, R"({"t":"Close"})", Omit::Yes},
      {d::UserSid{UINT32_MAX}, R"({"t":"UserSid","c":4294967295})", Omit::Yes},
      {d::OnlineStatus{std::pair<int64_t, bool>{-1, true}}, R"({"t":"OnlineStatus","c":[-1,true]})",
       Omit::Yes},
      {d::OnlineStatus{}, R"({"t":"OnlineStatus","c":null})", Omit::Yes},
      {d::Config{{{"voice-call-input", std::nullopt}}},
       R"({"t":"Config","c":["voice-call-input",null]})", Omit::No},
      {d::Config{{{"permanent-password", "pw"}}},
       R"({"t":"Config","c":["permanent-password","pw"]})", Omit::No},
      {d::Options{std::map<std::string, std::string>{{"b", "Y"}, {"a", "1"}}},
       R"({"t":"Options","c":{"a":"1","b":"Y"}})", Omit::Yes},
      {d::Options{}, R"({"t":"Options","c":null})", Omit::Yes},
      {d::NatType{1}, R"({"t":"NatType","c":1})", Omit::Yes},
      {d::NatType{}, R"({"t":"NatType","c":null})", Omit::Yes},
      {d::ConfirmedKey{std::pair<Bytes, Bytes>{{1, 2}, {255}}},
       R"({"t":"ConfirmedKey","c":[[1,2],[255]]})", Omit::Yes},
      {d::ConfirmedKey{}, R"({"t":"ConfirmedKey","c":null})", Omit::Yes},
      {d::RawMessage{Bytes{0, 255}}, R"({"t":"RawMessage","c":[0,255]})", Omit::No},
      {d::Socks{Socks5Server{"socks5://h:1", "u", "p"}},
       R"({"t":"Socks","c":{"proxy":"socks5://h:1","username":"u","password":"p"}})", Omit::Yes},
      {d::Socks{}, R"({"t":"Socks","c":null})", Omit::Yes},
      {d::Test{}, R"({"t":"Test"})", Omit::Yes},
      {d::SyncConfig{}, R"({"t":"SyncConfig","c":null})", Omit::Yes},
      {d::SyncConfig{Box<d::ConfigPair>()},
       R"({"t":"SyncConfig","c":[{"enc_id":"","password":"","salt":"","key_pair":[[],[]],)"
       R"("key_confirmed":false,"keys_confirmed":{}},{"rendezvous_server":"","nat_type":0,)"
       R"("serial":0,"unlock_pin":"","trusted_devices":"","socks":null,"options":{}}]})",
       Omit::Yes},
      {d::SyncConfig{Box<d::ConfigPair>(full_configs())},
       R"({"t":"SyncConfig","c":[{"id":"123456789","enc_id":"00abc","password":"01xyz",)"
       R"("salt":"s4lt","key_pair":[[1,2,255],[0]],"key_confirmed":true,)"
       R"("keys_confirmed":{"a":false,"h:1":true}},{"rendezvous_server":"rs.example:21116",)"
       R"("nat_type":2,"serial":-7,"unlock_pin":"1234","trusted_devices":"00tdlist",)"
       R"("socks":{"proxy":"socks5://127.0.0.1:1080","username":"u","password":"p\"w"},)"
       R"("options":{"allow-websocket":"Y","b":""}}]})",
       Omit::Yes},
      {d::ClipboardFileEnabled{true}, R"({"t":"ClipboardFileEnabled","c":true})", Omit::No},
      {d::TestRendezvousServer{}, R"({"t":"TestRendezvousServer"})", Omit::Yes},
      {d::Deployed{}, R"({"t":"Deployed"})", Omit::Yes},
      {d::Theme{"dark"}, R"({"t":"Theme","c":"dark"})", Omit::No},
      {d::Language{"de"}, R"({"t":"Language","c":"de"})", Omit::No},
      {d::Empty{}, R"({"t":"Empty"})", Omit::Yes},
      {d::Disconnected{}, R"({"t":"Disconnected"})", Omit::Yes},
      {d::SwitchSidesRequest{"123"}, R"({"t":"SwitchSidesRequest","c":"123"})", Omit::No},
      {d::SwitchSidesUuid{{{"a", "b", std::nullopt}}},
       R"({"t":"SwitchSidesUuid","c":["a","b",null]})", Omit::No},
      {d::SwitchSidesUuid{{{"a", "b", true}}}, R"({"t":"SwitchSidesUuid","c":["a","b",true]})",
       Omit::No},
      {d::SwitchSidesBack{}, R"({"t":"SwitchSidesBack"})", Omit::Yes},
      {d::UrlLink{"https://x/y"}, R"({"t":"UrlLink","c":"https://x/y"})", Omit::No},
      {d::VoiceCallIncoming{}, R"({"t":"VoiceCallIncoming"})", Omit::Yes},
      {d::StartVoiceCall{}, R"({"t":"StartVoiceCall"})", Omit::Yes},
      {d::VoiceCallResponse{false}, R"({"t":"VoiceCallResponse","c":false})", Omit::No},
      {d::CloseVoiceCall{"bye"}, R"({"t":"CloseVoiceCall","c":"bye"})", Omit::No},
      {d::FileTransferLog{{{"a", "b"}}}, R"({"t":"FileTransferLog","c":["a","b"]})", Omit::No},
      {d::CmErr{"e"}, R"({"t":"CmErr","c":"e"})", Omit::No},
      {d::ReadJobInitResult{1, 2, true, 3, Newtype<"Ok", Bytes>{{1, 2}}},
       R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":true,"conn_id":3,)"
       R"("result":{"Ok":[1,2]}}})",
       Omit::No},
      {d::ReadJobInitResult{1, 2, false, 3, Newtype<"Err", std::string>{"x"}},
       R"({"t":"ReadJobInitResult","c":{"id":1,"file_num":2,"include_hidden":false,"conn_id":3,)"
       R"("result":{"Err":"x"}}})",
       Omit::No},
      {d::FileBlockFromCM{1, 2, {}, true, -3},
       R"({"t":"FileBlockFromCM","c":{"id":1,"file_num":2,"compressed":true,"conn_id":-3}})",
       Omit::No},
      {d::FileReadDone{1, 2, 3}, R"({"t":"FileReadDone","c":{"id":1,"file_num":2,"conn_id":3}})",
       Omit::No},
      {d::FileReadError{1, 2, "gone", 3},
       R"({"t":"FileReadError","c":{"id":1,"file_num":2,"err":"gone","conn_id":3}})", Omit::No},
      {d::FileDigestFromCM{1, 2, 3, 4, true, 5},
       R"({"t":"FileDigestFromCM","c":{"id":1,"file_num":2,"last_modified":3,"file_size":4,)"
       R"("is_resume":true,"conn_id":5}})",
       Omit::No},
      {d::AllFilesResult{1, 2, "/p", Newtype<"Err", std::string>{"x"}},
       R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"/p","result":{"Err":"x"}}})",
       Omit::No},
      {d::AllFilesResult{1, 2, "/p", Newtype<"Ok", Bytes>{{}}},
       R"({"t":"AllFilesResult","c":{"id":1,"conn_id":2,"path":"/p","result":{"Ok":[]}}})",
       Omit::No},
      {d::CheckHwcodec{}, R"({"t":"CheckHwcodec"})", Omit::Yes},
      {d::VideoConnCount{2}, R"({"t":"VideoConnCount","c":2})", Omit::Yes},
      {d::VideoConnCount{}, R"({"t":"VideoConnCount","c":null})", Omit::Yes},
      {d::WaylandScreencastRestoreToken{{{"k", "v"}}},
       R"({"t":"WaylandScreencastRestoreToken","c":["k","v"]})", Omit::No},
      {d::HwCodecConfig{R"({"signature":1,"ram_encode":[],"ram_decode":[]})"},
       R"({"t":"HwCodecConfig","c":"{\"signature\":1,\"ram_encode\":[],\"ram_decode\":[]}"})",
       Omit::Yes},
      {d::HwCodecConfig{}, R"({"t":"HwCodecConfig","c":null})", Omit::Yes},
      {d::RemoveTrustedDevices{std::vector<zul_common::json::ByteBuffer>{{1, 2}, {}}},
       R"({"t":"RemoveTrustedDevices","c":[[1,2],[]]})", Omit::No},
      {d::ClearTrustedDevices{}, R"({"t":"ClearTrustedDevices"})", Omit::Yes},
      {d::InstallOption{std::pair<std::string, std::string>{"k", "v"}},
       R"({"t":"InstallOption","c":["k","v"]})", Omit::Yes},
      {d::InstallOption{}, R"({"t":"InstallOption","c":null})", Omit::Yes},
      {d::ControllingSessionCount{UINT64_MAX},
       R"({"t":"ControllingSessionCount","c":18446744073709551615})", Omit::No},
      {d::ControlledPeers{std::vector<std::string>{"1", "2"}},
       R"({"t":"ControlledPeers","c":["1","2"]})", Omit::No},
      {d::SocksWs{}, R"({"t":"SocksWs","c":null})", Omit::Yes},
      {d::SocksWs{Box<d::SocksWsPair>({std::nullopt, "Y"})}, R"({"t":"SocksWs","c":[null,"Y"]})",
       Omit::Yes},
      {d::SocksWs{Box<d::SocksWsPair>({Socks5Server{"h:1", "", ""}, "N"})},
       R"({"t":"SocksWs","c":[{"proxy":"h:1","username":"","password":""},"N"]})", Omit::Yes},
      {d::ControlPermissionsRemoteModify{true},
       R"({"t":"ControlPermissionsRemoteModify","c":true})", Omit::Yes},
      {d::ControlPermissionsRemoteModify{}, R"({"t":"ControlPermissionsRemoteModify","c":null})",
       Omit::Yes},

      // ---- DataKeyboard, with the three forms of a key ----
      {keyboard(keyboard::Sequence{"abc"}), R"({"t":"Keyboard","c":{"t":"Sequence","c":"abc"}})",
       Omit::No},
      {keyboard(keyboard::KeyDown{key<"Tab">()}),
       R"({"t":"Keyboard","c":{"t":"KeyDown","c":"Tab"}})", Omit::No},
      {keyboard(keyboard::KeyUp{quillo::Key(Newtype<"Raw", uint16_t>{36})}),
       R"({"t":"Keyboard","c":{"t":"KeyUp","c":{"Raw":36}}})", Omit::No},
      {keyboard(keyboard::KeyClick{quillo::Key(Newtype<"Layout", char32_t>{U'a'})}),
       R"({"t":"Keyboard","c":{"t":"KeyClick","c":{"Layout":"a"}}})", Omit::No},
      {keyboard(keyboard::GetKeyState{key<"F10">()}),
       R"({"t":"Keyboard","c":{"t":"GetKeyState","c":"F10"}})", Omit::No},

      // ---- DataKeyboardResponse ----
      {d::KeyboardResponse{DataKeyboardResponse(keyboard_response::GetKeyState{false})},
       R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":false}})", Omit::No},
      {d::KeyboardResponse{DataKeyboardResponse(keyboard_response::GetKeyState{true})},
       R"({"t":"KeyboardResponse","c":{"t":"GetKeyState","c":true}})", Omit::No},

      // ---- DataMouse ----
      {mouse(mouse::MoveTo{{{100, -20}}}), R"({"t":"Mouse","c":{"t":"MoveTo","c":[100,-20]}})",
       Omit::No},
      {mouse(mouse::MoveRelative{{{-1, 2}}}),
       R"({"t":"Mouse","c":{"t":"MoveRelative","c":[-1,2]}})", Omit::No},
      {mouse(mouse::Down{quillo::MouseButton::Left}),
       R"({"t":"Mouse","c":{"t":"Down","c":"Left"}})", Omit::No},
      {mouse(mouse::Up{quillo::MouseButton::ScrollRight}),
       R"({"t":"Mouse","c":{"t":"Up","c":"ScrollRight"}})", Omit::No},
      {mouse(mouse::Click{quillo::MouseButton::Middle}),
       R"({"t":"Mouse","c":{"t":"Click","c":"Middle"}})", Omit::No},
      {mouse(mouse::ScrollX{5}), R"({"t":"Mouse","c":{"t":"ScrollX","c":5}})", Omit::No},
      {mouse(mouse::ScrollY{-3}), R"({"t":"Mouse","c":{"t":"ScrollY","c":-3}})", Omit::No},
      {mouse(mouse::Refresh{}), R"({"t":"Mouse","c":{"t":"Refresh"}})", Omit::Yes},

      // ---- DataControl ----
      {d::Control{DataControl(control::Resolution{0, 1919, 0, 1079})},
       R"({"t":"Control","c":{"t":"Resolution","c":{"minx":0,"maxx":1919,"miny":0,"maxy":1079}}})",
       Omit::No},

      // ---- DataPortableService ----
      {portable(portable_service::Ping{}), R"({"t":"DataPortableService","c":{"t":"Ping"}})",
       Omit::Yes},
      {portable(portable_service::Pong{}), R"({"t":"DataPortableService","c":{"t":"Pong"}})",
       Omit::Yes},
      {portable(portable_service::AuthToken{"tok"}),
       R"({"t":"DataPortableService","c":{"t":"AuthToken","c":"tok"}})", Omit::No},
      {portable(portable_service::AuthResult{true}),
       R"({"t":"DataPortableService","c":{"t":"AuthResult","c":true}})", Omit::No},
      {portable(portable_service::ConnCount{2}),
       R"({"t":"DataPortableService","c":{"t":"ConnCount","c":2}})", Omit::Yes},
      {portable(portable_service::ConnCount{}),
       R"({"t":"DataPortableService","c":{"t":"ConnCount","c":null}})", Omit::Yes},
      {portable(portable_service::Mouse{{{Bytes{1, 2, 3}, -5, "s", 7u, true, false}}}),
       R"({"t":"DataPortableService","c":{"t":"Mouse","c":[[1,2,3],-5,"s",7,true,false]}})",
       Omit::No},
      {portable(portable_service::Pointer{{{Bytes{1, 2}, -3}}}),
       R"({"t":"DataPortableService","c":{"t":"Pointer","c":[[1,2],-3]}})", Omit::No},
      {portable(portable_service::Key{Bytes{1, 2, 3}}),
       R"({"t":"DataPortableService","c":{"t":"Key","c":[1,2,3]}})", Omit::No},
      {portable(portable_service::Key{}), R"({"t":"DataPortableService","c":{"t":"Key","c":[]}})",
       Omit::No},
      {portable(portable_service::RequestStart{}),
       R"({"t":"DataPortableService","c":{"t":"RequestStart"}})", Omit::Yes},
      {portable(portable_service::WillClose{}),
       R"({"t":"DataPortableService","c":{"t":"WillClose"}})", Omit::Yes},
      {portable(portable_service::CmShowElevation{true}),
       R"({"t":"DataPortableService","c":{"t":"CmShowElevation","c":true}})", Omit::No},

      // ---- CustomEvent ----
      {whiteboard_event(whiteboard::custom_event::Cursor{{1.5f, 2.0f, 255, 1, "hi"}}),
       R"({"t":"Whiteboard","c":["k",{"t":"Cursor","c":{"t":"Cursor","x":1.5,"y":2.0,)"
       R"("argb":255,"btns":1,"text":"hi"}}]})",
       Omit::No},
      {whiteboard_event(whiteboard::custom_event::Clear{}),
       R"({"t":"Whiteboard","c":["k",{"t":"Clear"}]})", Omit::Yes},
      {whiteboard_event(whiteboard::custom_event::Exit{}),
       R"({"t":"Whiteboard","c":["k",{"t":"Exit"}]})", Omit::Yes},

      // ---- PrivacyModeState ----
      {privacy(3, PrivacyModeState::OffByPeer, "s"),
       R"({"t":"PrivacyModeState","c":[3,{"t":"OffByPeer"},"s"]})", Omit::Yes},
      {privacy(0, PrivacyModeState::OffSucceeded, ""),
       R"({"t":"PrivacyModeState","c":[0,{"t":"OffSucceeded"},""]})", Omit::Yes},
      {privacy(-1, PrivacyModeState::OffUnknown, "x"),
       R"({"t":"PrivacyModeState","c":[-1,{"t":"OffUnknown"},"x"]})", Omit::Yes},

      // ---- FS ----
      {fs_request(fs::ReadEmptyDirs{"/e", true}),
       R"({"t":"FS","c":{"t":"ReadEmptyDirs","c":{"dir":"/e","include_hidden":true}}})", Omit::No},
      {fs_request(fs::ReadDir{"/x", false}),
       R"({"t":"FS","c":{"t":"ReadDir","c":{"dir":"/x","include_hidden":false}}})", Omit::No},
      {fs_request(fs::RemoveDir{"/d", 1, true}),
       R"({"t":"FS","c":{"t":"RemoveDir","c":{"path":"/d","id":1,"recursive":true}}})", Omit::No},
      {fs_request(fs::RemoveFile{"/f", 1, 2}),
       R"({"t":"FS","c":{"t":"RemoveFile","c":{"path":"/f","id":1,"file_num":2}}})", Omit::No},
      {fs_request(fs::CreateDir{"/n", -1}),
       R"({"t":"FS","c":{"t":"CreateDir","c":{"path":"/n","id":-1}}})", Omit::No},
      {fs_request(fs::NewWrite{"/d", 7, 0, {{"a", 1, 2}}, true, 1, -1}),
       R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"/d","id":7,"file_num":0,"files":[["a",1,2]],)"
       R"("overwrite_detection":true,"total_size":1,"conn_id":-1}}})",
       Omit::No},
      {fs_request(fs::NewWrite{"/d", 7, 0, {}, false, UINT64_MAX, 0}),
       R"({"t":"FS","c":{"t":"NewWrite","c":{"path":"/d","id":7,"file_num":0,"files":[],)"
       R"("overwrite_detection":false,"total_size":18446744073709551615,"conn_id":0}}})",
       Omit::No},
      {fs_request(fs::CancelWrite{5}), R"({"t":"FS","c":{"t":"CancelWrite","c":{"id":5}}})",
       Omit::No},
      {fs_request(fs::WriteBlock{1, 2, {65, 66}, true}),
       R"({"t":"FS","c":{"t":"WriteBlock","c":{"id":1,"file_num":2,"data":[65,66],"compressed":true}}})",
       Omit::No},
      {fs_request(fs::WriteDone{1, 2}),
       R"({"t":"FS","c":{"t":"WriteDone","c":{"id":1,"file_num":2}}})", Omit::No},
      {fs_request(fs::WriteError{1, 2, "disk full"}),
       R"({"t":"FS","c":{"t":"WriteError","c":{"id":1,"file_num":2,"err":"disk full"}}})",
       Omit::No},
      {fs_request(fs::WriteOffset{1, 2, UINT32_MAX}),
       R"({"t":"FS","c":{"t":"WriteOffset","c":{"id":1,"file_num":2,"offset_blk":4294967295}}})",
       Omit::No},
      {fs_request(fs::CheckDigest{1, 2, 30, 40, true, false}),
       R"({"t":"FS","c":{"t":"CheckDigest","c":{"id":1,"file_num":2,"file_size":30,)"
       R"("last_modified":40,"is_upload":true,"is_resume":false}}})",
       Omit::No},
      {fs_request(fs::SendConfirm{Bytes{1, 2, 255}}),
       R"({"t":"FS","c":{"t":"SendConfirm","c":[1,2,255]}})", Omit::No},
      {fs_request(fs::SendConfirm{}), R"({"t":"FS","c":{"t":"SendConfirm","c":[]}})", Omit::No},
      {fs_request(fs::Rename{3, "/d/a", "b"}),
       R"({"t":"FS","c":{"t":"Rename","c":{"id":3,"path":"/d/a","new_name":"b"}}})", Omit::No},
      {fs_request(fs::ReadFile{"/r", 1, 2, true, 3, false}),
       R"({"t":"FS","c":{"t":"ReadFile","c":{"path":"/r","id":1,"file_num":2,)"
       R"("include_hidden":true,"conn_id":3,"overwrite_detection":false}}})",
       Omit::No},
      {fs_request(fs::CancelRead{1, 2}),
       R"({"t":"FS","c":{"t":"CancelRead","c":{"id":1,"conn_id":2}}})", Omit::No},
      {fs_request(fs::SendConfirmForRead{1, 2, true, 3, 4}),
       R"({"t":"FS","c":{"t":"SendConfirmForRead","c":{"id":1,"file_num":2,"skip":true,)"
       R"("offset_blk":3,"conn_id":4}}})",
       Omit::No},
      {fs_request(fs::ReadAllFiles{"/a", 1, false, 2}),
       R"({"t":"FS","c":{"t":"ReadAllFiles","c":{"path":"/a","id":1,"include_hidden":false,)"
       R"("conn_id":2}}})",
       Omit::No},
  };
}

// Compares values and not texts, since many spellings lead to the same message. The text is
// reported on failure, because most callers generate it.
void expect_decodes_to(const std::string& text, const Data& want) {
  auto r = decode_data(text);
  // Leaves the helper before the result is opened below. The caller's loop goes on, so one run
  // reports all failing rows.
  ASSERT_TRUE(r) << text;
  EXPECT_TRUE(*r == want) << text;
}

// Any refusal will do; the reason is not examined. A text that is broken in some unintended way
// would pass too, so callers change one thing in a row known to be good.
void expect_rejected(const std::string& text) {
  EXPECT_FALSE(decode_data(text)) << text;
}

// Guards the table itself: the other tests walk its rows and would pass without a word if a
// variant had none.
TEST(DataGoldenTest, CoversEveryVariantOfEveryEnumeration) {
  // One list of marks per enumeration, and the position of each list is the number used in the
  // loop below and in the failure message. The sizes come from the variant types, so a new
  // alternative adds an unmarked entry by itself. The privacy states are a plain enum without such
  // a size; their 3 has to be changed by hand together with the enum.
  std::vector<std::vector<bool>> seen = {
      std::vector<bool>(std::variant_size_v<Data::Variant>),
      std::vector<bool>(std::variant_size_v<DataKeyboard::Variant>),
      std::vector<bool>(std::variant_size_v<DataMouse::Variant>),
      std::vector<bool>(std::variant_size_v<DataPortableService::Variant>),
      std::vector<bool>(std::variant_size_v<whiteboard::CustomEvent::Variant>),
      std::vector<bool>(3),
      std::vector<bool>(std::variant_size_v<FS::Variant>),
  };
  for (const Golden& g : goldens()) {
    // Each row counts for the message enumeration, and for an inner one as well if it carries one
    // of those below.
    seen[0][data_index(g.value)] = true;
    // get_if yields null when the row holds another message, so a row marks only the list it
    // belongs to.
    if (auto* k = std::get_if<d::Keyboard>(&g.value)) seen[1][k->value.index()] = true;
    if (auto* m = std::get_if<d::Mouse>(&g.value)) seen[2][m->value.index()] = true;
    if (auto* p = std::get_if<d::DataPortableService>(&g.value)) seen[3][p->value.index()] = true;
    // The event is the second half of the pair; the first is its key.
    if (auto* w = std::get_if<d::Whiteboard>(&g.value)) seen[4][w->value.second.index()] = true;
    // The enum's numeric value serves as the index, so the states must be numbered from zero
    // without gaps to fit the list.
    if (auto* s = std::get_if<d::PrivacyModeState>(&g.value))
      seen[5][static_cast<size_t>(std::get<1>(s->value))] = true;
    if (auto* f = std::get_if<d::FS>(&g.value)) seen[6][f->value.index()] = true;
  }
  // Looks at the marks only after all rows were seen, and reports each gap by enumeration and
  // variant number instead of stopping at the first.
  for (size_t e = 0; e < seen.size(); ++e)
    for (size_t i = 0; i < seen[e].size(); ++i)
      EXPECT_TRUE(seen[e][i]) << "enumeration " << e << " variant " << i << " has no row";
}

// The texts must match character by character, including the order of members, so a change in the
// writer that a tolerant reader would not notice still fails here.
TEST(DataGoldenTest, EncodesEachRowExactlyAndDecodesItBack) {
  for (const Golden& g : goldens()) {
    EXPECT_EQ(encode_data(g.value), g.text);
    // Reads the text from the table rather than the one just encoded, so the reader is tested even
    // when the writer failed the line before.
    expect_decodes_to(g.text, g.value);
  }
}

// The reply to a fetch written from the records where they stand is the row's text exactly,
// after text already in the buffer too.
TEST(DataGoldenTest, FetchReplyFromRecordsMatchesItsRows) {
  // Counts the rows really compared, as the loop skips most of the table.
  size_t rows = 0;
  for (const Golden& g : goldens()) {
    auto* sync = std::get_if<d::SyncConfig>(&g.value);
    // Passes over other messages and also the SyncConfig without a payload, which has no records
    // to write.
    if (sync == nullptr || !sync->value) continue;
    // The starting text shows that the function appends: clearing or overwriting the buffer would
    // lose it.
    std::string out = "before";
    // Hands over the two records separately, as references into the row, instead of building a
    // message. The star opens the optional, and the arrow reaches through the box to the pair.
    encode_sync_config_append(out, (*sync->value)->first, (*sync->value)->second);
    EXPECT_EQ(out, "before" + g.text);
    ++rows;
  }
  // Two rows carry records: the default pair and the one from full_configs. Another SyncConfig row
  // with a payload raises this number.
  EXPECT_EQ(rows, 2u);
}

// Changes one tagged object at a time and then all of them together, since a level that reads well
// alone may fail when the one around it was held back too.
TEST(DataGoldenTest, AcceptsEveryOtherSpellingOfEachRow) {
  for (const Golden& g : goldens()) {
    forms::Node root = forms::parse(g.text);
    // The number of nested tagged objects, with the message as level 0. For
    // {"t":"Mouse","c":{"t":"ScrollX","c":5}} there are two.
    const size_t levels = forms::tagged_objects(root).size();
    // With that Mouse row, level 1 gives {"c":5,"t":"ScrollX"} when held back and ["ScrollX",5] as
    // an array, both inside an unchanged message. Unknown members are added to the object and must
    // be skipped. Each result has to equal the row's value.
    for (size_t level = 0; level < levels; ++level)
      for (Rewrite how : {Rewrite::HeldBack, Rewrite::ArrayForm, Rewrite::UnknownMembers})
        expect_decodes_to(forms::rewritten(g.text, level, how), g.value);
    // Here an inner payload is held back inside an outer one that is itself held back, which the
    // single-level changes do not produce.
    expect_decodes_to(forms::rewritten_all(g.text, Rewrite::HeldBack), g.value);
    expect_decodes_to(forms::rewritten_all(g.text, Rewrite::ArrayForm), g.value);
    expect_decodes_to(forms::spaced(g.text), g.value);
    // White space and reordering are also combined, because a held-back payload is read along a
    // different path from one read straight from the text.
    expect_decodes_to(forms::spaced(forms::rewritten_all(g.text, Rewrite::HeldBack)), g.value);
  }
}

// The readers are tolerant of order and of unknown members, but "t" and "c" may each occur once
// per object, and names must match in case.
TEST(DataGoldenTest, RejectsRepeatedKeysAndWronglyCasedNames) {
  for (const Golden& g : goldens()) {
    forms::Node root = forms::parse(g.text);
    const size_t levels = forms::tagged_objects(root).size();
    // Each level is broken by itself while the others stay valid, so the refusal has to come from
    // the object at that level. An inner error must fail the whole message and not turn into a
    // default value.
    for (size_t level = 0; level < levels; ++level)
      for (Rewrite how : {Rewrite::DuplicateTag, Rewrite::DuplicatePayload, Rewrite::LowerCaseTag})
        expect_rejected(forms::rewritten(g.text, level, how));
  }
}

// Removes "c" at one level at a time. What must happen depends on the level and on the row's Omit
// mark, in three cases.
TEST(DataGoldenTest, PayloadMayBeLeftOutOnlyForUnitAndOptionalVariants) {
  for (const Golden& g : goldens()) {
    forms::Node root = forms::parse(g.text);
    // These point to nodes of the parsed tree, which is why root is a named variable that lives
    // through the loop.
    const std::vector<forms::Node*> tagged = forms::tagged_objects(root);
    // The message is itself a tagged object, so the list has at least one entry and the
    // subtraction does not wrap around.
    const size_t innermost = tagged.size() - 1;
    for (size_t level = 0; level < tagged.size(); ++level) {
      const std::string text = forms::rewritten(g.text, level, Rewrite::NoPayload);
      // An outer level holds the enumeration inside it as its payload, so it can't do without:
      // {"t":"Mouse"} is refused although {"t":"Mouse","c":{"t":"Refresh"}} is read. At the
      // innermost level the row's mark decides.
      if (level < innermost || g.omit == Omit::No) {
        expect_rejected(text);
      } else if (forms::has_payload(*tagged[level])) {
        // Only acceptance is checked, because dropping a real payload changes the value:
        // {"t":"NatType","c":1} without its "c" is read as a NatType holding nothing.
        EXPECT_TRUE(decode_data(text)) << text;
      } else {
        // There was no payload to remove, so the result must still be the row's own value.
        expect_decodes_to(text, g.value);
      }
    }
  }
}

}  // namespace
}  // namespace libkorvel::ipc

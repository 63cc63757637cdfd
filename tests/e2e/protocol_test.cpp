// What the real service does with the frames a peer sends on "_service".
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/bytes_codec.h"
#include "tests/e2e/sandbox.h"

namespace e2e {
namespace {

namespace data = libkorvel::ipc::data;

std::string hex(std::string_view bytes) {
  std::string out;
  // The unsigned char matters: a plain char holding 0xff may be negative and would not format as
  // the two digits "ff".
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}

std::string frame_hex(std::string_view payload) {
  auto header = zul_common::bytes_codec::encode_header(payload.size());
  return hex(std::string_view(reinterpret_cast<const char*>(header->bytes.data()), header->size)) +
         hex(payload);
}

// A push acknowledgement is also a SyncConfig, but with a null payload, so the variant alone is
// not enough: the value must be there too.
bool is_records(const std::string& line) {
  auto m = message_of(line);
  auto* sync = m ? std::get_if<data::SyncConfig>(&*m) : nullptr;
  return sync != nullptr && sync->value.has_value();
}

using ProtocolTest = ServiceTest;

TEST_F(ProtocolTest, FrameWithoutAMessageClosesTheConnectionSilently) {
  ASSERT_TRUE(start_service());
  const std::string frames[] = {
      frame_hex("{\"t\":\"SyncConfig\""),  // cut short
      frame_hex("\xff\xfe{}"),             // not UTF-8
      frame_hex(R"({"t":"NoSuchVariant"})"),
      frame_hex(""),
  };
  // Counted once the service is up, so that the equal count at the end shows that none of the four
  // frames added a log line.
  const size_t lines_before = log_lines().size();
  for (const std::string& frame : frames) {
    // "raw=" prints nothing, so the single expected line comes from "recv". Each frame gets a peer
    // process of its own, because the connection before it has been closed.
    PeerRun run = peer({"raw=" + frame, "recv"});
    EXPECT_THAT(run.lines, ::testing::ElementsAre("error reset by the peer")) << frame;
  }
  EXPECT_EQ(log_lines().size(), lines_before);
  EXPECT_TRUE(is_records(peer({"fetch"}).lines.at(0)));
}

TEST_F(ProtocolTest, OtherVariantIsRejectedAndTheServiceGoesOn) {
  ASSERT_TRUE(start_service());
  PeerRun run = peer({R"(send={"t":"Close"})", "recv"});
  EXPECT_THAT(run.lines, ::testing::ElementsAre("error reset by the peer"));
  // The uid is 0 because SetUp skips the case unless it runs as root, and this peer is given no
  // --uid.
  EXPECT_TRUE(
      wait_log("Rejected non-sync data on protected _service IPC channel: postfix=_service, "
               "data_kind=Discriminant(7), peer_uid=Some(0)"));
  EXPECT_TRUE(is_records(peer({"fetch"}).lines.at(0)));
}

TEST_F(ProtocolTest, HeaderAnnouncingTooBigAFrameEndsTheConnection) {
  ASSERT_TRUE(start_service({"ZUL_LOG=trace"}));
  // A four-byte header for 33,554,433 bytes, one more than a frame may hold.
  const uint32_t header = (33'554'433u << 2) | 3;
  std::string bytes;
  // Lowest byte first: the header value is 0x08000007, so the peer sends 07 00 00 08. No payload
  // follows, so the announced length alone has to end the connection.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<char>((header >> (8 * i)) & 0xff));
  PeerRun run = peer({"raw=" + hex(bytes), "recv"});
  EXPECT_THAT(run.lines, ::testing::ElementsAre(::testing::StartsWith("error ")));
  EXPECT_TRUE(wait_log("ipc '_service' connection closed: Too big packet"));
  EXPECT_TRUE(is_records(peer({"fetch"}).lines.at(0)));
  // This line comes from the fetch just above, whose peer exits after its reply; the oversized
  // frame's connection ended with the other message.
  EXPECT_TRUE(wait_log("ipc '_service' connection closed: reset by the peer"));
}

TEST_F(ProtocolTest, RequestsOnOneConnectionAreAnsweredInOrder) {
  ASSERT_TRUE(start_service());
  PeerRun first = peer({"fetch"});
  auto records = message_of(first.lines.at(0));
  ASSERT_TRUE(records);
  // A reference into records, so the marker set through it is part of what encode_data writes to
  // the push file.
  auto& pair = **std::get<data::SyncConfig>(*records).value;
  pair.second.options["marker"] = "second";
  const fs::path push = dir_.path() / "push.json";
  test_support::write_file(push, libkorvel::ipc::encode_data(*records));

  PeerRun run = peer({"fetch", "push=" + push.string(), "fetch"});
  ASSERT_EQ(run.lines.size(), 3u);
  auto before = message_of(run.lines[0]);
  auto after = message_of(run.lines[2]);
  ASSERT_TRUE(before && after);
  EXPECT_EQ((*std::get<data::SyncConfig>(*before).value)->second.options.count("marker"), 0u);
  EXPECT_EQ(run.lines[1], R"(msg {"t":"SyncConfig","c":null})");
  EXPECT_EQ((*std::get<data::SyncConfig>(*after).value)->second.options.at("marker"), "second");
}

TEST_F(ProtocolTest, IdlePeerKeepsItsConnection) {
  ASSERT_TRUE(start_service());
  // Spawned directly because peer() closes standard input at once, which would end "hold"
  // immediately. The peer connects before its first step, so it sits idle on an open connection.
  Process idle = Process::spawn({peer_exe_.string(), "hold", "fetch"}, {"PATH=/usr/bin:/bin"});
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(is_records(peer({"fetch"}).lines.at(0)));
    std::this_thread::sleep_for(1s);
  }
  // End of input releases "hold", and the fetch then runs on the connection that has been idle for
  // at least three seconds.
  idle.close_stdin();
  PeerRun run = finish(idle);
  ASSERT_EQ(run.lines.size(), 1u);
  EXPECT_TRUE(is_records(run.lines[0]));
}

}  // namespace
}  // namespace e2e

// The writer thread of the configuration files: deferred stores, group commit, durability
// waits on a runtime and on a plain thread, and its end with the process state.
#include "libs/zul_common/src/config/store_writer.h"

#include <atomic>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <toml++/toml.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/file_io.h"
#include "libs/zul_common/src/process_state.h"
#include "tests/support/fixture.h"
#include "tests/support/held_writes.h"

namespace {

namespace asio = boost::asio;
using zul_common::config::Config;
using zul_common::config::Config2;
using zul_common::config::DeferredStores;
using zul_common::config::write_config_file;

Config2 marked(int n) {
  Config2 c;
  c.options = {{"marker", std::to_string(n)}};
  return c;
}

// The marker of the Config2 file on disk, read past the store's own loader; -1 without one.
int marker_on_disk() {
  try {
    toml::table parsed = toml::parse_file(Config::file_("2").string());
    return std::stoi(parsed["options"]["marker"].value_or(std::string("-1")));
  } catch (const std::exception&) {
    return -1;
  }
}

using StoreWriterTest = test_support::FreshProcessTest;

TEST_F(StoreWriterTest, StoresQueuedMeanwhileAreServedByOneWriteOfTheNewest) {
  write_config_file(marked(0), "2");
  test_support::HeldWrites held;
  std::thread first([] { write_config_file(marked(1), "2"); });
  ASSERT_TRUE(held.wait_held());
  {
    const DeferredStores deferred;
    for (int n = 2; n <= 20; ++n) write_config_file(marked(n), "2");
  }
  // Queued texts are what this process reads, while the disk still holds the old one.
  EXPECT_EQ(Config::load_<Config2>("2"), marked(20));
  EXPECT_EQ(marker_on_disk(), 0);
  held.release();
  first.join();
  zul_common::config::wait_stored("2");
  EXPECT_EQ(marker_on_disk(), 20);
  EXPECT_EQ(held.writes(), 2);
  EXPECT_EQ(zul_common::config::testing::store_count("2"), 21u);
}

TEST_F(StoreWriterTest, AWaiterIsReleasedOnlyByAWriteThatHoldsItsStore) {
  test_support::HeldWrites held;
  std::thread first([] { write_config_file(marked(1), "2"); });
  ASSERT_TRUE(held.wait_held());

  asio::io_context ctx;
  std::optional<int> seen_on_resume;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        {
          const DeferredStores deferred;
          write_config_file(marked(2), "2");
        }
        co_await zul_common::config::stored("2");
        seen_on_resume = marker_on_disk();
      },
      asio::detached);
  std::thread runtime([&] { ctx.run(); });
  held.release();
  first.join();
  runtime.join();
  EXPECT_EQ(seen_on_resume, 2);
}

// A store whose write has begun but not finished is still pending: reads see its text, and a
// wait for it completes only once the file holds it.
TEST_F(StoreWriterTest, AStoreWhoseWriteIsUnderWayIsStillPending) {
  write_config_file(marked(0), "2");
  test_support::HeldWrites held;
  {
    const DeferredStores deferred;
    write_config_file(marked(1), "2");
  }
  ASSERT_TRUE(held.wait_held()) << "waited 5 s for the write to begin";
  EXPECT_EQ(Config::load_<Config2>("2"), marked(1));

  asio::io_context ctx;
  std::optional<int> seen_on_resume;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await zul_common::config::stored("2");
        seen_on_resume = marker_on_disk();
      },
      asio::detached);
  ctx.poll();
  EXPECT_FALSE(seen_on_resume.has_value()) << "the wait ended while the write was still held";
  held.release();
  ctx.run_for(std::chrono::seconds(10));
  EXPECT_EQ(seen_on_resume, 1) << "the file when the wait ended (none: not ended within 10 s)";
}

TEST_F(StoreWriterTest, NothingQueuedCompletesAtOnceAndAPlainStoreIsOnDiskWhenItReturns) {
  write_config_file(marked(7), "2");
  EXPECT_EQ(marker_on_disk(), 7);
  asio::io_context ctx;
  bool done = false;
  asio::co_spawn(
      ctx,
      [&]() -> asio::awaitable<void> {
        co_await zul_common::config::stored("2");
        co_await zul_common::config::stored("never-stored");
        done = true;
      },
      asio::detached);
  ctx.run();
  EXPECT_TRUE(done);
}

TEST_F(StoreWriterTest, AResetWritesWhatIsQueuedAndTheNextStoreStartsANewWriter) {
  {
    const DeferredStores deferred;
    write_config_file(marked(3), "2");
  }
  zul_common::process_state::reset_all();
  EXPECT_EQ(marker_on_disk(), 3);
  write_config_file(marked(4), "2");
  EXPECT_EQ(marker_on_disk(), 4);
}

// A runtime that ends while a push waits drops the wait instead of completing it later.
TEST_F(StoreWriterTest, AWaitOfARuntimeThatEndsIsDropped) {
  test_support::HeldWrites held;
  std::thread first([] { write_config_file(marked(1), "2"); });
  ASSERT_TRUE(held.wait_held());
  std::atomic<bool> resumed{false};
  {
    asio::io_context ctx;
    asio::co_spawn(
        ctx,
        [&]() -> asio::awaitable<void> {
          {
            const DeferredStores deferred;
            write_config_file(marked(2), "2");
          }
          co_await zul_common::config::stored("2");
          resumed = true;
        },
        asio::detached);
    ctx.run_for(std::chrono::milliseconds(20));
  }
  held.release();
  first.join();
  zul_common::config::wait_stored("2");
  EXPECT_FALSE(resumed);
  EXPECT_EQ(marker_on_disk(), 2);
}

}  // namespace

// The writer thread of the configuration files, and how a caller waits until a store is
// durable.
//
// write_config_file (file_io.h) renders a record on the calling thread and hands the text to
// the store's one writer thread, which does the file work (temporary file, fsync, rename,
// directory fsync). Per file only the newest text waits: stores that arrive while a write of
// that file runs are served together by one write of the newest text (group commit), and a
// store counts as done only once a write holding its text or a later one has finished
// (successfully, or with its failure logged by the writer).
//
// By default write_config_file returns only once its store is done, so a setter called on an
// ordinary thread behaves as if it wrote the file itself. While the calling thread holds a
// DeferredStores, write_config_file returns as soon as the text is queued; the caller then
// waits, without blocking its thread, with `co_await stored(suffix)`. This is how the IPC
// runtime's thread stores, e.g. for a configuration push:
//     { const DeferredStores deferred; Config2::set(std::move(record)); }
//     co_await stored("2");  // the Config2 file now holds this record or a later one
// and the same for any other setter (Config::set_option, Config::set_socks, ...) that runs
// on that thread. The in-memory records change at once either way, and Config::load_ reads a
// text still queued for its file as the file's content, so reads in this process never see
// an older file than the one queued.
//
// Any thread may store and wait. The writer starts with the first store and ends (after
// writing everything queued) at process exit or when process_state::reset_all() runs; in a
// forked child the stores of that child are written on its calling thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/awaitable.hpp>

namespace zul_common::config {

// While one lives on a thread, the configuration stores of that thread return once queued
// instead of once written. Made and ended on the same thread, around calls that do not
// suspend (a coroutine must not hold one across a co_await).
class DeferredStores {
 public:
  DeferredStores();
  ~DeferredStores();
  DeferredStores(const DeferredStores&) = delete;
  DeferredStores& operator=(const DeferredStores&) = delete;
};

// Completes once every store of Config::file_(suffix) queued before the call is done; at
// once when none is waiting. Must be awaited on an Asio runtime; its thread is never blocked.
boost::asio::awaitable<void> stored(std::string_view suffix);

// Blocks the calling thread until every store of Config::file_(suffix) queued before the
// call is done. Not for the IPC runtime's thread.
void wait_stored(std::string_view suffix);

namespace store_writer_detail {

// One text for one file, as write_config_file hands it over.
struct QueuedWrite {
  std::string suffix;
  std::filesystem::path target;
  std::shared_ptr<const std::string> text;
  uint64_t thread_number = 0;  // of the thread that stored it, for the temporary name
};

// Queues `write` and, unless the calling thread defers its stores, waits until it is done.
void submit(QueuedWrite write);

// The newest text queued for `target` that is not yet on disk; nullopt when none is.
std::shared_ptr<const std::string> queued_text(const std::filesystem::path& target);

// Writes everything queued, then ends the writer thread; the next store starts a new one.
void stop();

}  // namespace store_writer_detail

}  // namespace zul_common::config

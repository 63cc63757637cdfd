// The writer and the loader of every configuration file.
//
// write_config_file(record, suffix) replaces Config::file_(suffix) atomically: the TOML text
// goes to a fresh temporary sibling that is set to mode 0600, flushed to disk and then renamed
// over the target, so a reader sees either the whole old or the whole new text. The file work
// runs on the store's writer thread; when the call returns is told in store_writer.h. It
// returns nothing; a failure is logged at error level as "Failed to store {suffix} config:
// {reason}" and leaves the previous file unchanged and no temporary file behind.
//
// Config::load_<T>(suffix) reads T from Config::file_(suffix) (toml_reader.h) and never fails:
// a missing file gives T{} without a log line; an unreadable file, one that is not UTF-8 or
// not TOML, or one that the record's reader refuses, is logged at error level as
// "Failed to load config '{path}': {reason}" and gives T{}.
//
// Nothing is lost with a file that could not be read: before a store replaces it, its bytes
// are kept unchanged beside it in "{file name}.unreadable-{UTC time}" (mode 0600; the three
// newest are kept per file) and a warning names that copy. When they cannot be kept, the
// store fails and the file stays. A store's look at the file (LoadFor::kLook) that could not
// open or read it because this process lacked resources (EMFILE, ENFILE, ENOMEM) is logged as
// that store's error like any other but says nothing about the file: it is not marked, no copy
// is kept of it, and a file already marked stays marked. Any other failure to open or read it
// marks it, as do bytes that are not UTF-8 or do not load; so does any failure of a read whose
// default stands in for the file from then on (LoadFor::kRecord), since the next store
// replaces the file with it.
//
// Callers that store a record hold that record's write lock while they store it, so the
// texts of one file are queued in the order of its changes. The loader reads on the calling
// thread; any thread may call either.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "libs/zul_common/src/config/config.h"
#include "libs/zul_common/src/config/store_writer.h"
#include "libs/zul_common/src/config/toml_reader.h"
#include "libs/zul_common/src/config/toml_writer.h"
#include "libs/zul_common/src/reflect.h"
#include "libs/zul_common/src/result.h"

namespace zul_common::config {

namespace file_io_detail {

// Stores `rendered` at Config::file_(suffix) through the writer thread (store_writer.h), or
// logs why it could not.
void store_rendered(std::string_view suffix, const Result<std::string>& rendered);

// Writes one queued text, logs a failure and counts `served` finished stores; called by the
// writer thread.
void write_queued(const store_writer_detail::QueuedWrite& write, size_t served);

// The parsed top-level table of the file at `path` (or of the text still queued for it), with
// a leading byte-order mark skipped; nullopt when the file does not exist.
Result<std::optional<toml::table>> read_table(const std::filesystem::path& path);

// Logs the load failure and, unless a look at the file failed for want of resources,
// remembers the file as unreadable, so that the store that next replaces it first keeps its
// bytes.
void load_failed(const std::filesystem::path& path, const Error& error, Config::LoadFor purpose);

}  // namespace file_io_detail

template <Reflected T>
void write_config_file(const T& record, std::string_view suffix) {
  file_io_detail::store_rendered(suffix, render_toml(record));
}

template <class T>
T Config::load_(std::string_view suffix, LoadFor purpose) {
  const std::filesystem::path path = Config::file_(suffix);
  Result<std::optional<toml::table>> table = file_io_detail::read_table(path);
  if (table && !table->has_value()) return T{};
  Result<T> record = table ? decode_toml<T>(**table) : Result<T>(table.error());
  if (!record) {
    file_io_detail::load_failed(path, record.error(), purpose);
    return T{};
  }
  return std::move(record).value();
}

// The wall clock of the configuration store: the time since the UNIX epoch, negative before
// it. The system clock unless a test installed its own (testing::set_clock).
std::chrono::nanoseconds wall_clock_since_epoch();

namespace testing {

// Replaces the wall clock of the configuration store (temporary file names, trusted-device
// expiry; a negative count stands for a time before the epoch); nullptr, or
// process_state::reset_all(), puts the real clock back. Only while no store runs.
void set_clock(std::chrono::nanoseconds (*now)());

// The number that stands for the calling thread in temporary file names.
uint64_t thread_number();

// The number of write_config_file calls for `suffix` that have finished, successful or not,
// since process_state::reset_all().
size_t store_count(std::string_view suffix);

}  // namespace testing

}  // namespace zul_common::config

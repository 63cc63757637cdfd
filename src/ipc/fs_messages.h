// The file-system requests of the local protocol: FS, the payload of the Data variant FS.
//
// FS is an enumeration in the tagged form, {"t":"ReadDir","c":{"dir":"/x",...}}. Seventeen of
// its variants are records whose fields are read only from an object (every field exactly
// once, any order, other keys skipped); SendConfirm holds one byte vector. The alternatives
// live in the namespace fs, in declaration order, with their fields in wire order. Nothing in
// this service acts on these requests; they are only carried.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "libs/zul_common/src/json/codec.h"
#include "libs/zul_common/src/reflect.h"
#include "libs/zul_common/src/result.h"

namespace libkorvel::ipc {

namespace fs {

using zul_common::field;
using Bytes = std::vector<uint8_t>;
// One file of a NewWrite job: name and two numbers.
using FileEntry = std::tuple<std::string, uint64_t, uint64_t>;

// Has the same fields as ReadDir, so only the tag tells the two apart on the wire. Swapping the
// two names would still compile and would turn one request into the other.
struct ReadEmptyDirs {
  // This text is the "t" value, so it has to match the peer letter for letter. Renaming the C++
  // type leaves the wire form alone; changing this string does not.
  static constexpr std::string_view variant_name = "ReadEmptyDirs";
  std::string dir;
  // The initializer only gives a locally built request a defined value. It is no default for
  // incoming text, where a missing include_hidden fails the read.
  bool include_hidden = false;
  // Compares all members, also one left out of fields(). Such a member would show up as a
  // difference after a write and a read, unless it still held its initial value.
  bool operator==(const ReadEmptyDirs&) const = default;
  // Ties each wire name to a member. A member added to the struct but not listed here still
  // compiles, yet is neither written nor read.
  static constexpr auto fields() {
    return std::make_tuple(field("dir", &ReadEmptyDirs::dir),
                           field("include_hidden", &ReadEmptyDirs::include_hidden));
  }
};

struct ReadDir {
  static constexpr std::string_view variant_name = "ReadDir";
  std::string dir;
  bool include_hidden = false;
  bool operator==(const ReadDir&) const = default;
  // The order matters for writing, as in {"dir":"/x","include_hidden":true}; reading takes the
  // keys as they come.
  static constexpr auto fields() {
    return std::make_tuple(field("dir", &ReadDir::dir),
                           field("include_hidden", &ReadDir::include_hidden));
  }
};

struct RemoveDir {
  static constexpr std::string_view variant_name = "RemoveDir";
  std::string path;
  // id is a signed 32-bit number in each record here that has one, so it can be copied from one
  // request to another without conversion.
  int32_t id = 0;
  bool recursive = false;
  bool operator==(const RemoveDir&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("path", &RemoveDir::path), field("id", &RemoveDir::id),
                           field("recursive", &RemoveDir::recursive));
  }
};

// id and file_num have the same type and stand side by side, so the compiler cannot catch a swap:
// RemoveFile{"/a", 4, 2} means id 4 and file_num 2.
struct RemoveFile {
  static constexpr std::string_view variant_name = "RemoveFile";
  std::string path;
  int32_t id = 0;
  int32_t file_num = 0;
  bool operator==(const RemoveFile&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("path", &RemoveFile::path), field("id", &RemoveFile::id),
                           field("file_num", &RemoveFile::file_num));
  }
};

// The tag, not the shape of the payload, picks the record. A RemoveDir payload under the tag
// CreateDir would be accepted, with its extra key recursive skipped.
struct CreateDir {
  static constexpr std::string_view variant_name = "CreateDir";
  std::string path;
  int32_t id = 0;
  bool operator==(const CreateDir&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("path", &CreateDir::path), field("id", &CreateDir::id));
  }
};

struct NewWrite {
  static constexpr std::string_view variant_name = "NewWrite";
  std::string path;
  int32_t id = 0;
  int32_t file_num = 0;
  // The two numbers of an entry have no names and the same type, so only their position in the
  // tuple tells them apart. The list may be empty.
  std::vector<FileEntry> files;
  bool overwrite_detection = false;
  // Travels as a field of its own and is not computed from files, so changing files leaves it as
  // it was. It needs 64 bits: 5000000000 is already past the 32-bit limit of 4294967295.
  uint64_t total_size = 0;
  int32_t conn_id = 0;
  bool operator==(const NewWrite&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("path", &NewWrite::path), field("id", &NewWrite::id),
                           field("file_num", &NewWrite::file_num), field("files", &NewWrite::files),
                           field("overwrite_detection", &NewWrite::overwrite_detection),
                           field("total_size", &NewWrite::total_size),
                           field("conn_id", &NewWrite::conn_id));
  }
};

// A record with one field is still an object on the wire, {"t":"CancelWrite","c":{"id":7}}, and
// not the bare number 7.
struct CancelWrite {
  static constexpr std::string_view variant_name = "CancelWrite";
  int32_t id = 0;
  bool operator==(const CancelWrite&) const = default;
  static constexpr auto fields() { return std::make_tuple(field("id", &CancelWrite::id)); }
};

struct WriteBlock {
  static constexpr std::string_view variant_name = "WriteBlock";
  int32_t id = 0;
  int32_t file_num = 0;
  // A different type from the Bytes of SendConfirm; exchanging it for a plain vector would change
  // which payloads can be read.
  zul_common::json::ByteBuffer data;  // also read from a string's bytes
  // Carried beside data and not acted on by this record: setting it neither packs nor unpacks the
  // bytes, so both have to be set together.
  bool compressed = false;
  bool operator==(const WriteBlock&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("id", &WriteBlock::id), field("file_num", &WriteBlock::file_num),
                           field("data", &WriteBlock::data),
                           field("compressed", &WriteBlock::compressed));
  }
};

// The pair id and file_num also opens WriteBlock, WriteError, WriteOffset and CheckDigest, in this
// order.
struct WriteDone {
  static constexpr std::string_view variant_name = "WriteDone";
  int32_t id = 0;
  int32_t file_num = 0;
  bool operator==(const WriteDone&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("id", &WriteDone::id), field("file_num", &WriteDone::file_num));
  }
};

struct WriteError {
  static constexpr std::string_view variant_name = "WriteError";
  int32_t id = 0;
  int32_t file_num = 0;
  // An empty text is still written as a field, and a payload without err is refused, so empty and
  // absent are not the same.
  std::string err;
  bool operator==(const WriteError&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("id", &WriteError::id), field("file_num", &WriteError::file_num),
                           field("err", &WriteError::err));
  }
};

struct WriteOffset {
  static constexpr std::string_view variant_name = "WriteOffset";
  int32_t id = 0;
  int32_t file_num = 0;
  // Unsigned, unlike the two numbers before it, and of the same type as offset_blk in
  // SendConfirmForRead, so a value passes between the two unchanged.
  uint32_t offset_blk = 0;
  bool operator==(const WriteOffset&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("id", &WriteOffset::id), field("file_num", &WriteOffset::file_num),
                           field("offset_blk", &WriteOffset::offset_blk));
  }
};

struct CheckDigest {
  static constexpr std::string_view variant_name = "CheckDigest";
  int32_t id = 0;
  int32_t file_num = 0;
  uint64_t file_size = 0;
  uint64_t last_modified = 0;
  // is_upload and is_resume are independent, and the record allows all four combinations. Both are
  // bool, as file_size and last_modified are both uint64_t, so a swap within either pair would
  // compile.
  bool is_upload = false;
  bool is_resume = false;
  bool operator==(const CheckDigest&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("id", &CheckDigest::id), field("file_num", &CheckDigest::file_num),
                           field("file_size", &CheckDigest::file_size),
                           field("last_modified", &CheckDigest::last_modified),
                           field("is_upload", &CheckDigest::is_upload),
                           field("is_resume", &CheckDigest::is_resume));
  }
};

// Needs no fields(): the byte vector itself is the payload under "c", with no object and no key
// around it, and the template argument supplies the tag.
struct SendConfirm : zul_common::json::Newtype<"SendConfirm", Bytes> {};

// Here id comes before path, the reverse of RemoveDir, RemoveFile and CreateDir. Positional
// building has to follow that: Rename{5, "/a", "b"} has id 5, path "/a" and new_name "b".
struct Rename {
  static constexpr std::string_view variant_name = "Rename";
  int32_t id = 0;
  std::string path;
  std::string new_name;
  bool operator==(const Rename&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("id", &Rename::id), field("path", &Rename::path),
                           field("new_name", &Rename::new_name));
  }
};

// overwrite_detection comes after conn_id here but before it in NewWrite, so an initializer list
// cannot be carried over from one record to the other.
struct ReadFile {
  static constexpr std::string_view variant_name = "ReadFile";
  std::string path;
  int32_t id = 0;
  int32_t file_num = 0;
  bool include_hidden = false;
  int32_t conn_id = 0;
  bool overwrite_detection = false;
  bool operator==(const ReadFile&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("path", &ReadFile::path), field("id", &ReadFile::id),
                           field("file_num", &ReadFile::file_num),
                           field("include_hidden", &ReadFile::include_hidden),
                           field("conn_id", &ReadFile::conn_id),
                           field("overwrite_detection", &ReadFile::overwrite_detection));
  }
};

// Unlike CancelWrite it also requires conn_id, so the payload {"id":7} is enough for CancelWrite
// but is refused here.
struct CancelRead {
  static constexpr std::string_view variant_name = "CancelRead";
  int32_t id = 0;
  int32_t conn_id = 0;
  bool operator==(const CancelRead&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("id", &CancelRead::id), field("conn_id", &CancelRead::conn_id));
  }
};

// skip and offset_blk are separate fields that are both present in every message. A request with
// skip set still carries an offset_blk, and nothing in the record ties the two together.
struct SendConfirmForRead {
  static constexpr std::string_view variant_name = "SendConfirmForRead";
  int32_t id = 0;
  int32_t file_num = 0;
  bool skip = false;
  uint32_t offset_blk = 0;
  int32_t conn_id = 0;
  bool operator==(const SendConfirmForRead&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("id", &SendConfirmForRead::id),
                           field("file_num", &SendConfirmForRead::file_num),
                           field("skip", &SendConfirmForRead::skip),
                           field("offset_blk", &SendConfirmForRead::offset_blk),
                           field("conn_id", &SendConfirmForRead::conn_id));
  }
};

// Has the fields of ReadFile without file_num and overwrite_detection. As the last alternative of
// Variant it has index 17, so putting a new type before it would shift that index.
struct ReadAllFiles {
  static constexpr std::string_view variant_name = "ReadAllFiles";
  std::string path;
  int32_t id = 0;
  bool include_hidden = false;
  int32_t conn_id = 0;
  bool operator==(const ReadAllFiles&) const = default;
  static constexpr auto fields() {
    return std::make_tuple(field("path", &ReadAllFiles::path), field("id", &ReadAllFiles::id),
                           field("include_hidden", &ReadAllFiles::include_hidden),
                           field("conn_id", &ReadAllFiles::conn_id));
  }
};

using Variant =
    std::variant<ReadEmptyDirs, ReadDir, RemoveDir, RemoveFile, CreateDir, NewWrite, CancelWrite,
                 WriteBlock, WriteDone, WriteError, WriteOffset, CheckDigest, SendConfirm, Rename,
                 ReadFile, CancelRead, SendConfirmForRead, ReadAllFiles>;

}  // namespace fs

// One file-system request. Its codec is built once, in fs_messages.cpp.
struct FS : fs::Variant {
  using Variant = fs::Variant;
  using Variant::Variant;

  // Appends the JSON form of `v` to `out`. Never fails.
  static void serialize(const FS& v, std::string& out);
  // Reads one request from `v`, a value straight from the message text (Direct) or from the
  // payload held back because "c" came before "t" (HeldBack); both give the same request for
  // everything serialize writes. Fails on any text that breaks the reading rules.
  static zul_common::Result<FS> deserialize(zul_common::json::Value v, zul_common::json::Mode mode);
};

}  // namespace libkorvel::ipc

// The specialization has to be declared before anything uses Codec for FS, which is why it stands
// in the header while the bodies are in the source file. It is written outside libkorvel::ipc
// because a template can be specialized only from a namespace that encloses it.
template <>
struct zul_common::json::Codec<libkorvel::ipc::FS> {
  static void write(Writer& w, const libkorvel::ipc::FS& v);
  // The value in `out` is of use only when this returns true.
  static bool read(Value v, Mode mode, libkorvel::ipc::FS& out);
};

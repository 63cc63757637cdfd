/*
 * Runs the channel path, mode, parent directory, pid file and socket cleanup functions against
 * real entries on disk. After a few checks of pure path and mode rules, the fixtures work inside
 * temporary directories, where a test puts an entry of a certain kind, owner or mode in place and
 * makes the call. It then compares the exact error or log text and looks at what is left on disk,
 * since a refusal must also leave the refused entry alone. System error texts come from os_text,
 * so the comparisons hold whatever wording the platform uses. Tests that need a foreign owner run
 * as root.
 */
#include "src/ipc/fs/ipc_fs.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "libs/zul_common/src/result.h"
#include "tests/libkorvel/peer_process.h"
#include "tests/support/fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_home.h"

namespace libkorvel::ipc::ipc_fs {
namespace {

namespace fs = std::filesystem;
using test_support::LogCapture;
using test_support::read_file;
using test_support::TempDir;
using test_support::write_file;
using zul_common::log::Level;

// The expected owner messages spell this uid out as 501, so a change here has to be made in those
// texts too.
constexpr uid_t kForeignUser = 501;
// What Linux reports for a directory-only, no-follow open of a symbolic link.
constexpr int kLinkedDirErrno = ENOTDIR;

// Goes through the same errno conversion as the library's error type, so no expected message has
// to hard-code the system's wording.
std::string os_text(int err) {
  return zul_common::Error::from_errno(err).message();
}

// Uses lstat so that a symbolic link is described itself and not its target. A failure is recorded
// without ending the test; the braces on st then make the caller see zeroes instead of stray
// memory.
struct stat status_of(const std::string& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

// The mask keeps setuid, setgid and sticky next to the permission bits and drops the file type.
// With 0777 instead, a directory at 04711 would read as 0711 and pass for corrected.
mode_t mode_of(const std::string& path) {
  return status_of(path).st_mode & 07777;
}

// A dangling link counts as existing here, because the link itself is looked up. That way a link
// left behind by a removal is noticed.
bool exists_no_follow(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The "_service" directory has a fixed name that different users can find, while the empty postfix
// puts the effective uid in the name: uid 1000 gets /tmp/Tavrin-1000/ipc.
TEST(IpcPathsTest, ChannelFilesUnderTmp) {
  test_support::TempHome home;
  auto service = ipc_paths("_service");
  ASSERT_TRUE(service);
  EXPECT_EQ(service->parent, "/tmp/Tavrin-service");
  EXPECT_EQ(service->entry, "ipc_service");
  EXPECT_EQ(service->socket, "/tmp/Tavrin-service/ipc_service");
  EXPECT_EQ(service->pid_file, "/tmp/Tavrin-service/ipc_service.pid");
  auto main = ipc_paths("");
  ASSERT_TRUE(main);
  EXPECT_EQ(main->parent, fmt::format("/tmp/Tavrin-{}", ::geteuid()));
  EXPECT_EQ(main->socket, main->parent + "/ipc");
}

// The postfix is appended to "ipc" to form the entry name, so "_x/y" would give "ipc_x/y" and put
// the socket one level below the parent directory. The call fails instead of returning such a
// path.
TEST(IpcPathsTest, APostfixWithASlashIsRefused) {
  test_support::TempHome home;
  auto paths = ipc_paths("_x/y");
  ASSERT_FALSE(paths);
  EXPECT_EQ(paths.error().message(),
            fmt::format("invalid ipc parent entry name (contains '/'): parent=/tmp/Tavrin-{}, "
                        "entry=ipc_x/y",
                        ::geteuid()));
}

// Mode 0711 lets other users reach an entry whose name they know without listing the directory,
// and 0666 lets them connect to it. "_service" has to match as a whole, so "_service2" is
// ordinary; "_uinput_" matches as a prefix, so "_uinput_2" is protected but "_uinput", without the
// last underscore, is not.
TEST(IpcPathsTest, ModesOfProtectedAndOrdinaryChannels) {
  struct Case {
    std::string_view postfix;
    mode_t parent, socket;
  };
  for (const Case& c :
       {Case{"_service", 0711, 0666}, Case{"_uinput_", 0711, 0666}, Case{"_uinput_2", 0711, 0666},
        Case{"", 0700, 0600}, Case{"_uinput", 0700, 0600}, Case{"_service2", 0700, 0600}}) {
    ChannelModes modes = channel_modes(c.postfix);
    EXPECT_EQ(modes.parent, c.parent) << c.postfix;
    EXPECT_EQ(modes.socket, c.socket) << c.postfix;
  }
}

// Each case works in a directory P of its own inside a temporary directory.
class ParentDirTest : public test_support::FreshProcessTest {
 protected:
  // P is the same for the different postfixes and is not created here: a test either makes it
  // first or leaves that to prepare_parent_dir.
  IpcPaths paths(std::string_view postfix) const {
    return ipc_paths_in((root_.path() / "P").string(), postfix);
  }
  std::string parent() const { return (root_.path() / "P").string(); }

  TempDir root_;
};

TEST_F(ParentDirTest, CreatesTheDirectoryWithTheChannelMode) {
  ::umask(022);
  // Neither 0711 nor 0700 contains a bit that umask 022 clears, so creating the directory is
  // enough to get the right mode.
  for (auto [postfix, mode] : {std::pair{"_service", 0711}, std::pair{"", 0700}}) {
    auto corrected = prepare_parent_dir(postfix, paths(postfix));
    ASSERT_TRUE(corrected) << corrected.error().message();
    // The value inside a successful result says whether an existing directory had to be changed; a
    // newly created one gives false.
    EXPECT_FALSE(*corrected) << postfix;
    EXPECT_EQ(mode_of(parent()), static_cast<mode_t>(mode)) << postfix;
    EXPECT_EQ(status_of(parent()).st_uid, ::geteuid());
    // Without this removal the second postfix would meet an existing directory and creation would
    // go untested for it.
    fs::remove(parent());
  }
}

TEST_F(ParentDirTest, CorrectsAWrongModeIncludingSpecialBits) {
  // 04711 and 01711 share their lower nine bits with 0711, so they are caught only when the
  // special bits are compared as well. 0700 is too strict rather than too open and must be
  // widened.
  for (mode_t wrong : {0755, 04711, 01711, 0700}) {
    fs::create_directory(parent());
    // The mode of a directory made by create_directory depends on the umask; chmod sets the exact
    // bits, special ones included.
    ASSERT_EQ(::chmod(parent().c_str(), wrong), 0);
    auto corrected = prepare_parent_dir("_service", paths("_service"));
    ASSERT_TRUE(corrected) << corrected.error().message();
    EXPECT_TRUE(*corrected) << std::oct << wrong;
    EXPECT_EQ(mode_of(parent()), 0711u) << std::oct << wrong;
    fs::remove(parent());
  }
  fs::create_directory(parent());
  ASSERT_EQ(::chmod(parent().c_str(), 0711), 0);
  // Owner and mode already fit here, so the call has to succeed and report no change.
  auto unchanged = prepare_parent_dir("_uinput_1", paths("_uinput_1"));
  ASSERT_TRUE(unchanged);
  EXPECT_FALSE(*unchanged);
}

TEST_F(ParentDirTest, ReownsAForeignDirectoryOnProtectedChannelsOnly) {
  SKIP_UNLESS_ROOT();
  fs::create_directory(parent());
  // With the mode already right for "_service", the true result further down can come only from
  // the change of owner.
  ASSERT_EQ(::chmod(parent().c_str(), 0711), 0);
  ASSERT_EQ(::chown(parent().c_str(), kForeignUser, kForeignUser), 0);

  auto refused = prepare_parent_dir("", paths(""));
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().message(),
      fmt::format("unsafe ipc parent owner, postfix=, expected uid 0, got 501: {}", parent()));
  // The refusal must not have touched the owner. The same directory then serves as the starting
  // point for the protected channel.
  EXPECT_EQ(status_of(parent()).st_uid, kForeignUser);

  auto corrected = prepare_parent_dir("_service", paths("_service"));
  ASSERT_TRUE(corrected) << corrected.error().message();
  EXPECT_TRUE(*corrected);
  EXPECT_EQ(status_of(parent()).st_uid, 0u);
  // Taking over the directory changes the user alone; the foreign group stays.
  EXPECT_EQ(status_of(parent()).st_gid, kForeignUser);
  EXPECT_EQ(mode_of(parent()), 0711u);
}

TEST_F(ParentDirTest, RefusesWhatIsNotADirectoryOfItsOwn) {
  TempDir target;
  // The link leads to a real directory, so an open that followed links would succeed and the mode
  // correction to 0711 would land on the target.
  fs::create_symlink(target.path(), parent());
  auto via_link = prepare_parent_dir("_service", paths("_service"));
  ASSERT_FALSE(via_link);
  EXPECT_EQ(via_link.error().message(),
            fmt::format("failed to open ipc parent dir (no-follow): postfix=_service, parent={}, "
                        "err={}",
                        parent(), os_text(kLinkedDirErrno)));
  EXPECT_EQ(via_link.error().os_code(), kLinkedDirErrno);
  EXPECT_EQ(mode_of(target.path()), 0700u);  // the link's target is left alone

  // This removes the link, not the directory behind it, and frees the name for the plain file.
  fs::remove(parent());
  write_file(parent(), "x");
  auto file = prepare_parent_dir("", paths(""));
  ASSERT_FALSE(file);
  EXPECT_EQ(file.error().message(),
            fmt::format("failed to open ipc parent dir (no-follow): postfix=, parent={}, err={}",
                        parent(), os_text(ENOTDIR)));
}

TEST_F(ParentDirTest, ReportsACreationFailure) {
  // Only the last path component is created. As "missing" does not exist, mkdir of P fails with
  // ENOENT.
  IpcPaths deep = ipc_paths_in((root_.path() / "missing" / "P").string(), "_service");
  auto r = prepare_parent_dir("_service", deep);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            fmt::format("failed to mkdir ipc parent dir: postfix=_service, parent={}, err={}",
                        deep.parent, os_text(ENOENT)));
  EXPECT_EQ(r.error().kind(), zul_common::ErrorKind::NotFound);

  // The explicit length of 8 keeps the nul and the "b" after it; without it the string would end
  // at "/tmp/a". A system call would see just that shorter path, so the name has to be refused
  // before one is made.
  IpcPaths nul = ipc_paths_in(std::string("/tmp/a\0b", 8), "_service");
  auto n = prepare_parent_dir("_service", nul);
  ASSERT_FALSE(n);
  EXPECT_EQ(n.error().message(), "data provided contains a nul byte");
}

// The fixture only names the pid file and does not create it, so a test starts with the name free.
class PidFileTest : public test_support::FreshProcessTest {
 protected:
  std::string pid_file() const { return (dir_.path() / "ipc_service.pid").string(); }
  TempDir dir_;
};

TEST_F(PidFileTest, ReadsOnlyAPlainDecimalNumber) {
  struct Case {
    std::string content;
    std::optional<uint64_t> pid;
  };
  // Blanks at both ends and one leading plus are allowed, and zero is no pid. The largest 64-bit
  // value is accepted, while one more is refused instead of wrapping round to 0. Some literals are
  // split because a hex escape takes in following hex digits: "\xa09" would be read as one escape.
  const std::vector<Case> cases = {
      {"42", 42},
      {"+42 \n", 42},
      {" \t7\r\n", 7},
      {"\xc2\xa0"
       "9\xe3\x80\x80",
       9},  // blanks beyond ASCII are trimmed too
      {"18446744073709551615", UINT64_MAX},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"abc", std::nullopt},
      {"-5", std::nullopt},
      {"+", std::nullopt},
      {"4 2", std::nullopt},
      {"123456789012345678901", std::nullopt},  // 21 digits
      {"18446744073709551616", std::nullopt},
      {"", std::nullopt},
      {"\xff"
       "42",
       std::nullopt},
  };
  for (const Case& c : cases) {
    write_file(pid_file(), c.content);
    EXPECT_EQ(read_pid_file(pid_file()), c.pid) << "content: " << c.content;
  }
  // Only the first 64 bytes are read.
  write_file(pid_file(), std::string(63, ' ') + "12");
  // The 63 spaces and the "1" fill the 64 bytes, so the "2" is cut off and the value is 1, not 12.
  EXPECT_EQ(read_pid_file(pid_file()), 1u);
}

TEST_F(PidFileTest, IgnoresWhatIsNotARegularFile) {
  EXPECT_EQ(read_pid_file(pid_file()), std::nullopt);
  write_file((dir_.path() / "real").string(), "42");
  // The target holds a valid number, so the empty result must come from refusing the link and not
  // from the content.
  fs::create_symlink(dir_.path() / "real", pid_file());
  EXPECT_EQ(read_pid_file(pid_file()), std::nullopt);
  fs::remove(pid_file());
  // A plain blocking open of a FIFO for reading waits for a writer. No writer exists here, so a
  // reader that opened it that way would hang the test.
  ASSERT_EQ(::mkfifo(pid_file().c_str(), 0600), 0);
  EXPECT_EQ(read_pid_file(pid_file()), std::nullopt);
  fs::remove(pid_file());
  fs::create_directory(pid_file());
  EXPECT_EQ(read_pid_file(pid_file()), std::nullopt);
}

TEST_F(PidFileTest, WritesThisProcessIdOwnerOnly) {
  LogCapture logs;
  write_pid_file("_service", pid_file());
  EXPECT_EQ(read_file(pid_file()), std::to_string(::getpid()));
  EXPECT_EQ(mode_of(pid_file()), 0600u);

  // The old content is longer than a pid, so an overwrite that did not truncate would leave digits
  // behind. The mode is loosened as well, because the mode given to open applies only when the
  // file is created.
  write_file(pid_file(), "98765432109876543210\n");
  ASSERT_EQ(::chmod(pid_file().c_str(), 0644), 0);
  write_pid_file("_service", pid_file());
  EXPECT_EQ(read_file(pid_file()), std::to_string(::getpid()));
  EXPECT_EQ(mode_of(pid_file()), 0600u);
  EXPECT_EQ(read_pid_file(pid_file()), static_cast<uint64_t>(::getpid()));
  EXPECT_TRUE(logs.messages().empty());
}

// The tests find the failures of write_pid_file in the log, at warning level; this wraps the inner
// error in that line's fixed text.
std::string pid_warning(std::string_view postfix, const std::string& path, std::string err) {
  return fmt::format("Failed to write pid file for postfix '{}', path='{}', err={}", postfix, path,
                     err);
}

TEST_F(PidFileTest, RefusesLinksAndDirectoriesWithAWarning) {
  std::string target = (dir_.path() / "target").string();
  write_file(target, "keep");
  // Opening the target through the link for writing could truncate it, so "keep" is checked
  // afterwards. The no-follow open reports ELOOP here, unlike the directory-only open, which
  // reports ENOTDIR.
  fs::create_symlink(target, pid_file());
  LogCapture logs;
  write_pid_file("_service", pid_file());
  EXPECT_EQ(read_file(target), "keep");
  fs::remove(pid_file());
  fs::create_directory(pid_file());
  write_pid_file("", pid_file());
  EXPECT_THAT(logs.messages(Level::Warn),
              ::testing::ElementsAre(
                  pid_warning("_service", pid_file(),
                              fmt::format("failed to open pid file with no-follow '{}': {}",
                                          pid_file(), os_text(ELOOP))),
                  pid_warning("", pid_file(),
                              fmt::format("failed to open pid file with no-follow '{}': {}",
                                          pid_file(), os_text(EISDIR)))));
  for (const auto& record : logs.records()) EXPECT_EQ(record.target, "libkorvel::ipc::ipc_fs");
}

TEST_F(PidFileTest, LeavesAForeignPidFileUnchanged) {
  SKIP_UNLESS_ROOT();
  write_file(pid_file(), "1234");
  // Root may write to the file whoever owns it, so file permissions do not stop the write. The
  // owner has to be compared, and before the old content is truncated.
  ASSERT_EQ(::chown(pid_file().c_str(), kForeignUser, kForeignUser), 0);
  LogCapture logs;
  write_pid_file("_service", pid_file());
  EXPECT_EQ(read_file(pid_file()), "1234");
  EXPECT_THAT(
      logs.messages(Level::Warn),
      ::testing::ElementsAre(pid_warning(
          "_service", pid_file(),
          fmt::format("pid file owner mismatch: expected uid 0, got 501 for '{}'", pid_file()))));
}

TEST_F(PidFileTest, RefusesAPathWithANulByte) {
  // Read as a C string this path ends at the ordinary pid file name, so passing it on unchecked
  // would write to that file.
  std::string bad = pid_file() + std::string("\0x", 2);
  LogCapture logs;
  write_pid_file("_service", bad);
  EXPECT_THAT(
      logs.messages(Level::Warn),
      ::testing::ElementsAre(pid_warning(
          "_service", bad,
          fmt::format("invalid pid file path '{}': data provided contains a nul byte", bad))));
}

// The directory is opened once and entries are removed by name relative to that descriptor. The
// parent path goes along and appears in the error texts.
class EntryRemovalTest : public test_support::FreshProcessTest {
 protected:
  void SetUp() override {
    FreshProcessTest::SetUp();
    dir_fd_ = test_peer::Fd(::open(parent().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(dir_fd_.get(), 0);
  }
  std::string parent() const { return dir_.path().string(); }
  std::string at(std::string_view entry) const { return (dir_.path() / entry).string(); }
  zul_common::Result<void> remove(std::string_view entry) {
    return remove_parent_entry_via_fd(dir_fd_.get(), parent(), entry);
  }

  TempDir dir_;
  test_peer::Fd dir_fd_;
};

TEST_F(EntryRemovalTest, RemovesFilesLinksSocketsAndEmptyDirectories) {
  TempDir outside;
  write_file((outside.path() / "target").string(), "keep");
  write_file(at("file"), "x");
  fs::create_symlink(outside.path() / "target", at("link"));
  fs::create_symlink(outside.path(), at("dir-link"));
  fs::create_directory(at("empty"));
  { test_peer::Listener socket(at("socket")); }
  // The socket's file is still there although its listener is gone, since closing a Unix socket
  // does not unlink its name. "missing" was never created: an absent entry counts as success, so a
  // removal can be repeated.
  for (std::string_view entry : {"file", "link", "dir-link", "empty", "socket", "missing"}) {
    auto r = remove(entry);
    EXPECT_TRUE(r) << entry << ": " << (r ? "" : r.error().message());
    EXPECT_FALSE(exists_no_follow(at(entry))) << entry;
  }
  EXPECT_EQ(read_file(outside.path() / "target"), "keep");
}

TEST_F(EntryRemovalTest, RefusesBadNamesAndNonEmptyDirectories) {
  fs::create_directory(at("full"));
  // One file inside is enough to make the removal fail with ENOTEMPTY; directories are not emptied
  // recursively.
  write_file(at("full/inner"), "x");
  auto full = remove("full");
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().message(),
            fmt::format("failed to remove preexisting ipc parent dir entry by fd: parent={}, "
                        "entry=full, err={}",
                        parent(), os_text(ENOTEMPTY)));
  EXPECT_TRUE(exists_no_follow(at("full/inner")));

  // The path exists, so it is the slash in the name that is refused: an entry has to be a direct
  // child of the open directory.
  auto slash = remove("full/inner");
  ASSERT_FALSE(slash);
  EXPECT_EQ(slash.error().message(),
            fmt::format("invalid ipc parent entry name (contains '/'): parent={}, entry=full/inner",
                        parent()));
  EXPECT_TRUE(exists_no_follow(at("full/inner")));

  // Cut at the nul, this name would become "ipc" and stand for a different entry.
  std::string nul("ipc\0x", 5);
  auto with_nul = remove(nul);
  ASSERT_FALSE(with_nul);
  EXPECT_EQ(with_nul.error().message(),
            fmt::format("invalid ipc parent entry name: parent={}, entry={}, err=data provided "
                        "contains a nul byte",
                        parent(), nul));
}

class StaleSocketTest : public test_support::FreshProcessTest {
 protected:
  void SetUp() override {
    FreshProcessTest::SetUp();
    fs::create_directory(paths_.parent);
  }
  // Text of the debug line that takes the place of a returned error when no scrub was asked for.
  std::string stale_line(const std::string& err) const {
    return fmt::format(
        "Failed to remove stale ipc socket via secure parent fd: postfix=_service, "
        "err={}",
        err);
  }

  TempDir root_;
  // Built from root_, which therefore has to be declared before it: members are initialised in the
  // order of declaration.
  IpcPaths paths_ = ipc_paths_in((root_.path() / "P").string(), "_service");
};

TEST_F(StaleSocketTest, RemovesTheSocketAndScrubsOnlyWhenCorrected) {
  { test_peer::Listener stale(paths_.socket); }
  write_file(paths_.pid_file, "42");
  LogCapture logs;
  // With false as the last argument just the socket goes and the pid file stays; true, below, asks
  // for a scrub that takes the pid file too.
  ASSERT_TRUE(remove_stale_socket("_service", paths_, false));
  EXPECT_FALSE(exists_no_follow(paths_.socket));
  EXPECT_TRUE(exists_no_follow(paths_.pid_file));

  { test_peer::Listener stale(paths_.socket); }
  ASSERT_TRUE(remove_stale_socket("_service", paths_, true));
  EXPECT_FALSE(exists_no_follow(paths_.socket));
  EXPECT_FALSE(exists_no_follow(paths_.pid_file));
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(StaleSocketTest, DirectoryAtTheSocketNameIsRemovedWhenEmpty) {
  fs::create_directory(paths_.socket);
  LogCapture logs;
  ASSERT_TRUE(remove_stale_socket("_service", paths_, false));
  EXPECT_FALSE(exists_no_follow(paths_.socket));
  EXPECT_TRUE(logs.messages().empty());
}

TEST_F(StaleSocketTest, NonEmptyDirectoryIsLoggedAndFailsOnlyTheScrub) {
  fs::create_directory(paths_.socket);
  write_file(paths_.socket + "/inner", "x");
  const std::string err = fmt::format(
      "failed to remove preexisting ipc parent dir entry by fd: parent={}, entry=ipc_service, "
      "err={}",
      paths_.parent, os_text(ENOTEMPTY));
  LogCapture logs;
  // Without a scrub the cleanup is best effort: the failure goes to the debug log and the call
  // still succeeds. With a scrub the same error is returned to the caller.
  EXPECT_TRUE(remove_stale_socket("_service", paths_, false));
  EXPECT_THAT(logs.messages(Level::Debug), ::testing::ElementsAre(stale_line(err)));

  auto scrub = remove_stale_socket("_service", paths_, true);
  ASSERT_FALSE(scrub);
  EXPECT_EQ(scrub.error().message(), err);
  EXPECT_TRUE(exists_no_follow(paths_.socket + "/inner"));
}

TEST_F(StaleSocketTest, MissingOrLinkedDirectory) {
  fs::remove(paths_.parent);
  LogCapture logs;
  // A missing parent leaves nothing to clean up, so this succeeds without a log line, whereas the
  // scrub needs the directory and fails.
  EXPECT_TRUE(remove_stale_socket("_service", paths_, false));
  EXPECT_TRUE(logs.messages().empty());
  auto scrub = remove_stale_socket("_service", paths_, true);
  ASSERT_FALSE(scrub);
  EXPECT_EQ(scrub.error().message(),
            fmt::format("failed to open ipc parent dir for scrub (no-follow): postfix=_service, "
                        "parent={}, err={}",
                        paths_.parent, os_text(ENOENT)));

  TempDir target;
  { test_peer::Listener planted((target.path() / "ipc_service").string()); }
  // The parent's name is free since its removal above. Following the link would delete the socket
  // planted in the target, which is why that socket must still exist at the end.
  fs::create_symlink(target.path(), paths_.parent);
  EXPECT_TRUE(remove_stale_socket("_service", paths_, false));
  EXPECT_THAT(logs.messages(Level::Debug),
              ::testing::ElementsAre(
                  stale_line(fmt::format("failed to open ipc parent dir for stale socket cleanup "
                                         "(no-follow): postfix=_service, parent={}, err={}",
                                         paths_.parent, os_text(kLinkedDirErrno)))));
  EXPECT_TRUE(exists_no_follow((target.path() / "ipc_service").string()));
}

}  // namespace
}  // namespace libkorvel::ipc::ipc_fs

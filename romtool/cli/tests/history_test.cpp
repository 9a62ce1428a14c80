// The history of writes and backups: where its file is, what a line holds and what is not
// a line, the digests of files, appends (also from several writers at once) and the
// history command over a file made in a temporary folder.
#include "history.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "command.h"
#include "exit_codes.h"

// A record in a failed check, as its line.
void PrintTo(const HistoryRecord& record, std::ostream* out) {
  *out << JsonText(HistoryJson(record));
}

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

// Binary mode keeps a carriage return or a NUL byte in the line it belongs to. Text after the last
// newline counts as a line, while a closing newline adds no empty one, so the size of the result
// is the number of lines appended. A missing file gives an empty vector.
std::vector<std::string> Lines(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// Sets (or with nullptr removes) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    // The old value is copied into a string before Set runs, because changing a variable may
    // overwrite the storage that getenv points to.
    if (const char* old = std::getenv(name)) old_ = old;
    Set(value);
  }
  // An empty old_ means the variable was not set at all, so it is removed again instead of being
  // left as an empty string. Two of these objects in one scope are undone in reverse order.
  ~ScopedEnv() { Set(old_ ? old_->c_str() : nullptr); }
  // A copy would restore the variable a second time, at whatever moment the copy died.
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void Set(const char* value) {
#ifdef _WIN32
    // An empty value removes the variable there.
    ::_putenv_s(name_.c_str(), value ? value : "");
#else
    // On POSIX an empty value and a missing variable are two different states, and the path tests
    // below use both.
    if (value) {
      ::setenv(name_.c_str(), value, 1);
    } else {
      ::unsetenv(name_.c_str());
    }
#endif
  }
  std::string name_;
  std::optional<std::string> old_;
};

// A folder of the test's own, removed afterwards; XDG_STATE_HOME (LOCALAPPDATA on Windows)
// points into it, at a folder that does not exist yet.
class HistoryFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    static std::atomic<int> count{0};
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    // The random part keeps test programs running at the same time apart, and the counter does the
    // same for fixtures within one program. The test's name is there for whoever finds a leftover
    // folder.
    root_ = fs::temp_directory_path() /
            ("romtool-history-" + std::string(info->name()) + "-" +
             std::to_string(std::random_device{}()) + "-" + std::to_string(count++));
    fs::remove_all(root_);
    // Just the root is made here. The state folder and the one below it are left to AppendHistory,
    // so a test that writes the history file by hand has to create its parent folder first.
    fs::create_directories(root_);
    state_ = root_ / "state";
    // From here on the history of this process lies under root_. A test must not append before
    // this point, or its record would go to the real history of the user running it.
    env_.emplace(kStateVariable, state_.string().c_str());
  }
  void TearDown() override {
    // The variable is restored before the folder it points at disappears. The removal takes an
    // error code, so a folder that cannot be deleted does not throw out of the teardown.
    env_.reset();
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  // The expected place is spelled out here and not taken from HistoryFilePath, so that a wrong
  // path from the program shows up as a difference.
  fs::path History() const { return state_ / "romtool" / "history.jsonl"; }

  // Replaces the whole file and writes the bytes unchanged, NUL bytes and line ends included. The
  // stream closes on return, so the text is there for the next call.
  static void Write(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary);
    out << text;
  }

#ifdef _WIN32
  static constexpr const char* kStateVariable = "LOCALAPPDATA";
#else
  static constexpr const char* kStateVariable = "XDG_STATE_HOME";
#endif
  fs::path root_, state_;
  // Optional because the variable can be set only once SetUp knows the folder, and has to be
  // restored in TearDown while the fixture object still lives.
  std::optional<ScopedEnv> env_;
};

// A record with nearly every field filled; range stays empty and afterUnreadable keeps its
// default. Tests copy it and change what they need. The names outside ASCII make each round trip a
// check of UTF-8 as well, and the fixed time makes the resulting line predictable.
HistoryRecord FullRecord() {
  HistoryRecord r;
  r.time = "2026-12-15T10:20:30Z";
  r.operation = "update";
  r.address = "2:0:0:0";
  r.node = "/dev/sg3";
  r.productCode = "00720A01";
  r.productName = "QOR-720KX 製品";
  r.before = {"1.00", "2.00"};
  r.after = {"1.10", "2.10"};
  r.file = "/home/tech/ファーム 1.10.zfw";
  r.fileSha256 = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  r.backup = "QOR720-backup-20261215-102000.zfw";
  r.backupSha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
  r.outcome = "kUpdated";
  r.exitCode = 0;
  r.result = "ok";
  return r;
}

#ifndef _WIN32
TEST(HistoryPath, XdgStateHomeWhenAbsoluteElseHome) {
  struct Case {
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    const char* path;
  };
  // A relative or empty XDG_STATE_HOME counts as unset and HOME is used instead. HOME has to be
  // absolute too: with "state" and an empty HOME, or with "home/tech" alone, there is no usable
  // folder and the path is empty.
  const Case cases[] = {
      {"/var/state", "/home/tech", "/var/state/romtool/history.jsonl"},
      {"/var/state", nullptr, "/var/state/romtool/history.jsonl"},
      {"state", "/home/tech", "/home/tech/.local/state/romtool/history.jsonl"},
      {"./state", "/home/tech", "/home/tech/.local/state/romtool/history.jsonl"},
      {"", "/home/tech", "/home/tech/.local/state/romtool/history.jsonl"},
      {nullptr, "/home/tech", "/home/tech/.local/state/romtool/history.jsonl"},
      {nullptr, nullptr, ""},
      {"state", "", ""},
      {nullptr, "home/tech", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("XDG_STATE_HOME=") + (c.xdg ? c.xdg : "(unset)") +
                 " HOME=" + (c.home ? c.home : "(unset)"));
    // Both variables are set or removed for every row, so the environment of the machine running
    // the test has no say in the result.
    ScopedEnv xdg("XDG_STATE_HOME", c.xdg);
    ScopedEnv home("HOME", c.home);
    EXPECT_EQ(HistoryFilePath().string(), c.path);
  }
}
#else
TEST(HistoryPath, LocalAppDataWhenAbsolute) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\Users\\tech\\AppData\\Local",
       "C:\\Users\\tech\\AppData\\Local\\romtool\\history.jsonl"},
      {"AppData\\Local", ""},
      {nullptr, ""},
  };
  // There is no second variable to fall back on here: a relative or missing LOCALAPPDATA gives an
  // empty path.
  for (const auto& [local, path] : cases) {
    SCOPED_TRACE(local ? local : "(unset)");
    ScopedEnv env("LOCALAPPDATA", local);
    EXPECT_EQ(HistoryFilePath().string(), path);
  }
}
#endif

TEST(HistoryLine, RecordsComeBackFromTheirLine) {
  HistoryRecord minimal;
  minimal.time = "2026-01-02T03:04:05Z";
  minimal.operation = "erase";
  minimal.range = "00010000-0001FFFF";
  minimal.exitCode = kExitMismatch;
  minimal.result = "mismatch";
  HistoryRecord halfKnown = FullRecord();
  // One version of each pair is unknown. The known half has to survive and the unknown one has to
  // come back empty, not make the line unreadable.
  halfKnown.before = {"", "2.00"};
  halfKnown.after = {"1.10", ""};
  halfKnown.exitCode = -1;
  HistoryRecord interrupted = FullRecord();
  interrupted.exitCode = kExitInterrupted;
  interrupted.backup.clear();
  interrupted.backupSha256.clear();
  // The line break has to be escaped in the JSON: written raw, it would split the record over two
  // lines of the file and neither half would parse. The quotes, the backslash and the tab test the
  // other escapes.
  interrupted.productName = "line\nbreak \"quoted\" \\ tab\t";
  HistoryRecord afterUnknown = FullRecord();
  // No versions after the write, together with the flag that says they could not be read. The flag
  // has to survive the round trip, or this record would look the same as one whose versions were
  // just not recorded.
  afterUnknown.after = {};
  afterUnknown.afterUnreadable = true;
  for (const HistoryRecord& record :
       {FullRecord(), minimal, halfKnown, interrupted, afterUnknown}) {
    const std::string line = JsonText(HistoryJson(record));
    SCOPED_TRACE(line);
    EXPECT_EQ(line.find('\n'), std::string::npos);
    const std::optional<HistoryRecord> back = ParseHistoryLine(line);
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, record);
  }
  // Empty fields are left out; the exit code is always there.
  EXPECT_EQ(JsonText(HistoryJson(minimal)),
            R"({"time":"2026-01-02T03:04:05Z","operation":"erase","range":"00010000-0001FFFF",)"
            R"("exitCode":8,"result":"mismatch"})");
}

// The names of the fields are what other tools and older files rely on.
TEST(HistoryLine, ReadsTheFieldsByTheirNames) {
  // The last field, addedLater, is unknown to the parser and is passed over, so a line with
  // additional fields still reads as a record.
  const std::optional<HistoryRecord> r = ParseHistoryLine(
      R"({"time":"2026-12-15T10:20:30Z","operation":"update","address":"2:0:0:0",)"
      R"("node":"/dev/sg3","productCode":"00720A01","productName":"QOR",)"
      R"("before":{"bios":"1.00","cardIf":"2.00"},"after":{"bios":"1.10","cardIf":"2.10"},)"
      R"("file":"f.zfw","fileSha256":"aa","backup":"b.zfw","backupSha256":"bb",)"
      R"("range":"r","outcome":"kUpdated","exitCode":6,"result":"device-write-failed",)"
      R"("addedLater":{"x":[1,2]}})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->time, "2026-12-15T10:20:30Z");
  EXPECT_EQ(r->operation, "update");
  EXPECT_EQ(r->address, "2:0:0:0");
  EXPECT_EQ(r->node, "/dev/sg3");
  EXPECT_EQ(r->productCode, "00720A01");
  EXPECT_EQ(r->productName, "QOR");
  EXPECT_EQ(r->before.bios, "1.00");
  EXPECT_EQ(r->before.cardIf, "2.00");
  EXPECT_EQ(r->after.bios, "1.10");
  EXPECT_EQ(r->after.cardIf, "2.10");
  EXPECT_EQ(r->file, "f.zfw");
  EXPECT_EQ(r->fileSha256, "aa");
  EXPECT_EQ(r->backup, "b.zfw");
  EXPECT_EQ(r->backupSha256, "bb");
  EXPECT_EQ(r->range, "r");
  EXPECT_EQ(r->outcome, "kUpdated");
  EXPECT_EQ(r->exitCode, 6);
  EXPECT_EQ(r->result, "device-write-failed");
}

TEST(HistoryLine, WhatIsNotARecordIsRejected) {
  // Each bad line differs from this good one by the fault alone.
  const std::string head = R"({"time":"t","operation":"backup")";
  ASSERT_TRUE(ParseHistoryLine(head + "}").has_value());
  // Blanks around the object are allowed. The exit codes here and on the next line are the
  // smallest and largest values of a 32-bit int; the bad lines hold the values one step beyond
  // each.
  ASSERT_TRUE(ParseHistoryLine("  " + head + R"(,"exitCode":-2147483648} )").has_value());
  ASSERT_TRUE(ParseHistoryLine(head + R"(,"exitCode":2147483647})").has_value());
  // NUL bytes are made with std::string(1, '\0') because a plain literal converted to a string
  // would end at the NUL. 18446744073709551616 is 2 to the power 64, too large even for an
  // unsigned 64-bit number. The last entry has a raw newline inside a JSON string, where JSON
  // requires an escape.
  const std::string bad[] = {
      "",
      "   ",
      "not json",
      "[]",
      R"(["time","operation"])",
      R"("text")",
      "42",
      "null",
      "{}",
      head,                     // cut short
      head + ",",               // cut short
      head + "}}",              // more after the object
      head + "}" + head + "}",  // two records on one line
      // A NUL byte, as a power cut can leave in a file being appended to, wherever it is.
      head + "}" + std::string(1, '\0') + head + "}",
      head + "}" + std::string(1, '\0'),
      std::string(1, '\0') + head + "}",
      head + std::string(1, '\0') + "}",
      R"({"operation":"backup"})",  // no time
      R"({"time":"t"})",            // no operation
      R"({"time":"","operation":"backup"})",
      R"({"time":"t","operation":""})",
      R"({"time":1,"operation":"backup"})",
      R"({"time":"t","operation":null})",
      head + R"(,"file":5})",
      head + R"(,"fileSha256":["aa"]})",
      head + R"(,"address":{"h":1}})",
      head + R"(,"result":false})",
      head + R"(,"before":"1.00"})",
      head + R"(,"after":["1.00"]})",
      head + R"(,"before":{"bios":1.0}})",
      head + R"(,"after":{"cardIf":null}})",
      head + R"(,"exitCode":"0"})",
      head + R"(,"exitCode":1.5})",
      head + R"(,"exitCode":true})",
      head + R"(,"afterUnreadable":"yes"})",
      head + R"(,"exitCode":2147483648})",
      head + R"(,"exitCode":-2147483649})",
      head + R"(,"exitCode":18446744073709551616})",
      head + ",\"file\":\"\xFF\xFE\"}",  // not UTF-8
      R"({"time":"t","operation":"backup","file":"a)" + std::string("\n") + R"("})",
  };
  for (const std::string& line : bad) {
    SCOPED_TRACE(line);
    EXPECT_FALSE(ParseHistoryLine(line).has_value());
  }
}

TEST_F(HistoryFiles, Sha256OfKnownContents) {
  const std::pair<std::string, const char*> cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      // Longer than one read of the file.
      {std::string(1000000, 'a'),
       "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& [contents, digest] : cases) {
    SCOPED_TRACE(contents.size());
    // The sizes 0, 3 and 1000000 give each case a file name of its own. The Japanese name goes
    // through PathOfUtf8, so the file also has to be opened correctly under a name outside ASCII.
    const fs::path file =
        PathOfUtf8(Utf8OfPath(root_) + "/ファイル " + std::to_string(contents.size()) + ".zfw");
    Write(file, contents);
    EXPECT_EQ(Sha256OfFile(file), std::optional<std::string>(digest));
  }
  // A missing file and a folder give no digest at all. That differs from the empty file above,
  // which has a valid one, so a failed read cannot pass for an empty file.
  EXPECT_EQ(Sha256OfFile(root_ / "missing.zfw"), std::nullopt);
  EXPECT_EQ(Sha256OfFile(root_), std::nullopt);
}

TEST_F(HistoryFiles, AppendMakesTheFolderAndAddsOneLineEach) {
  HistoryRecord first = FullRecord();
  // An empty time asks AppendHistory to fill in the current one. The second record keeps the time
  // it was given.
  first.time.clear();
  HistoryRecord second = FullRecord();
  second.operation = "backup";
  second.after = {};

  const HistoryWrite a = AppendHistory(first);
  EXPECT_TRUE(a.written) << a.error;
  EXPECT_EQ(a.error, "");
  EXPECT_EQ(a.path, Utf8OfPath(History()));
  const HistoryWrite b = AppendHistory(second);
  EXPECT_TRUE(b.written) << b.error;

  const std::vector<std::string> lines = Lines(History());
  ASSERT_EQ(lines.size(), 2u);
  std::optional<HistoryRecord> back = ParseHistoryLine(lines[0]);
  ASSERT_TRUE(back.has_value()) << lines[0];
  // The time is filled in, UTC.
  EXPECT_TRUE(std::regex_match(back->time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ)")))
      << back->time;
  // The time that was filled in cannot be known beforehand, so it is taken over into the expected
  // record. The comparison then covers all the other fields.
  first.time = back->time;
  EXPECT_EQ(*back, first);
  EXPECT_EQ(ParseHistoryLine(lines[1]), std::optional<HistoryRecord>(second));
#ifndef _WIN32
  // The history tells which files and devices a user had: for the user alone.
  for (const fs::path& dir : {state_, state_ / "romtool"}) {
    struct stat st {};
    // The mask leaves the permission bits alone, without the file type. Both levels are checked
    // because neither existed before the first append.
    ASSERT_EQ(::stat(dir.c_str(), &st), 0) << dir;
    EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
  }
#endif
}

// A line left without its end by a writer that died is not joined by the next record.
TEST_F(HistoryFiles, AppendAfterACutLineStartsANewLine) {
  fs::create_directories(History().parent_path());
  // The text stops inside a string and has no newline. A record put straight behind it would
  // become part of the same unreadable line and be lost with it.
  Write(History(), R"({"time":"2026-01-01T00:00:00Z","operation":"upd)");
  const HistoryWrite w = AppendHistory(FullRecord());
  ASSERT_TRUE(w.written) << w.error;
  const HistoryRead read = ReadHistory(History());
  EXPECT_EQ(read.error, "");
  // The cut line stays in the file and is counted as skipped, while the new record stands on a
  // line of its own.
  EXPECT_EQ(read.skipped, 1u);
  ASSERT_EQ(read.records.size(), 1u);
  EXPECT_EQ(read.records[0], FullRecord());
}

#ifndef _WIN32
// What another user could do to a state folder she can write, or has put in the history's
// place, to make this user's program write where she chooses: each refused, nothing
// written outside the folder. Where a second user is needed, files are given to "nobody".
TEST_F(HistoryFiles, AnotherUsersFilesAndFoldersAreNeverWrittenThrough) {
  const fs::path target = root_ / "target";
  const fs::path folder = state_ / "romtool";
  struct Case {
    const char* what;
    bool needsRoot;  // to give a file to another user
    std::function<void()> plant;
  };
  const Case cases[] = {
      {"the folder writable by others", false,
       [&] {
         // The mode is set with chmod afterwards because the umask limits what create_directories
         // can grant. The link is planted as well, so that a write that went ahead would create
         // the target. In the rows that set 0700, the folder itself gives no ground for a refusal
         // and what lies at the history's name has to cause it.
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0777);
         fs::create_symlink(target, folder / "history.jsonl");
       }},
      {"the folder another user's", true,
       [&] {
         fs::create_directories(folder);
         ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
       }},
      {"the folder a link to another", false,
       [&] {
         fs::create_directories(state_);
         fs::create_directories(root_ / "other");
         fs::create_directory_symlink(root_ / "other", folder);
       }},
      {"a link at the history", false,
       [&] {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0700);
         fs::create_symlink(target, folder / "history.jsonl");
       }},
      {"a hard link at the history", false,
       [&] {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0700);
         Write(target, "");
         // A hard link is an ordinary regular file by its type, so refusing symbolic links does
         // not cover this case. The target is created empty first, and any byte written to the
         // history would show up in its size.
         fs::create_hard_link(target, folder / "history.jsonl");
       }},
      {"a FIFO at the history", false,
       [&] {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0700);
         // Opening a FIFO for writing normally waits for a reader, and there is none here. A plain
         // open would make the test hang, not fail.
         ASSERT_EQ(::mkfifo((folder / "history.jsonl").c_str(), 0600), 0);
       }},
      {"another user's file at the history", true,
       [&] {
         fs::create_directories(folder);
         ::chmod(folder.c_str(), 0700);
         Write(folder / "history.jsonl", "");
         ASSERT_EQ(::chown((folder / "history.jsonl").c_str(), 65534, 65534), 0);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Giving a file away needs root, so these rows are passed over for an ordinary user and the
    // others still run.
    if (c.needsRoot && ::geteuid() != 0) continue;
    // Every row starts with nothing left from the one before. The folder "other" needs a removal
    // of its own because remove_all on the state folder deletes the link to it and does not follow
    // it.
    fs::remove_all(state_);
    fs::remove_all(root_ / "other");
    fs::remove(target);
    c.plant();
    const HistoryWrite w = AppendHistory(FullRecord());
    EXPECT_FALSE(w.written);
    EXPECT_NE(w.error, "");
    // In the hard link row the target exists from the start, so its size tells whether something
    // was written. In the other rows it starts out missing.
    EXPECT_TRUE(!fs::exists(target) || fs::file_size(target) == 0);
    EXPECT_FALSE(fs::exists(root_ / "other" / "history.jsonl"));
  }
}

// A history far larger than its bounds let it grow (a sparse file of gigabytes) is never
// read: an append still adds its line, at once, and says why the rotation did not run; the
// listing says why it cannot list.
TEST_F(HistoryFiles, AHugeHistoryIsNeverReadWhole) {
  // The first append creates the folder and the file through the program itself, so that their
  // owner and modes are acceptable and the size is the one unusual thing left.
  ASSERT_TRUE(AppendHistory(FullRecord()).written);
  // Extends the file with zero bytes to 2147483648 bytes, which is 2 GiB. The wide type is needed
  // because 2 shifted by 30 does not fit a 32-bit int.
  fs::resize_file(History(), std::uintmax_t{2} << 30);
  const HistoryWrite w = AppendHistory(FullRecord());
  EXPECT_TRUE(w.written);
  EXPECT_FALSE(w.rotated);
  EXPECT_THAT(w.rotationError, HasSubstr("larger than 64 MiB"));
  const HistoryRead read = ReadWholeHistory(History());
  // The file counts as found although nothing was listed. A missing file, in contrast, gives found
  // as false and an empty error.
  EXPECT_TRUE(read.found);
  EXPECT_TRUE(read.records.empty());
  EXPECT_THAT(read.error, HasSubstr("larger than 64 MiB"));
}

TEST_F(HistoryFiles, TheRotationsNewFileIsNeverALinkFollowed) {
  // A leftover at the rotation's new file's name, a link to a file elsewhere: removed, never
  // written through.
  const fs::path target = root_ / "target";
  Write(target, "kept");
  // The third append makes 3 lines where 2 are allowed, so a rotation is due and 1 line stays. The
  // age limit of 100000 days, over 270 years, keeps the fixed time of the records from starting a
  // rotation earlier.
  const HistoryBounds bounds{
      .liveRecords = 2, .liveKept = 1, .rotatedRecords = 10, .maxAgeDays = 100000};
  ASSERT_TRUE(AppendHistory(FullRecord(), bounds).written);
  ASSERT_TRUE(AppendHistory(FullRecord(), bounds).written);
  // Both replacement files, the one for the rotated history and the one for the live history, find
  // a link waiting at their name.
  fs::create_symlink(target, state_ / "romtool" / "history.1.jsonl.new");
  fs::create_symlink(target, state_ / "romtool" / "history.jsonl.new");
  const HistoryWrite w = AppendHistory(FullRecord(), bounds);
  EXPECT_TRUE(w.written);
  EXPECT_TRUE(w.rotated) << w.rotationError;
  std::ifstream in(target);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "kept");
  // One record left in the live file shows that the rotation was carried out in spite of the
  // leftovers, not given up.
  EXPECT_EQ(ReadHistory(History()).records.size(), 1u);
}

TEST_F(HistoryFiles, EveryFolderItMakesIsTheUsersAlone) {
  // With no umask the modes checked below come from the program alone. Under a usual umask,
  // folders made with wider modes could be narrowed and hide the difference. The umask belongs to
  // the whole process, so the old one is put back after the append.
  const mode_t umask = ::umask(0);
  ASSERT_TRUE(AppendHistory(FullRecord()).written);
  ::umask(umask);
  for (const fs::path& level : {state_, state_ / "romtool"}) {
    EXPECT_EQ(fs::status(level).permissions(), fs::perms::owner_all) << level;
  }
  EXPECT_EQ(fs::status(History()).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}
#endif

TEST_F(HistoryFiles, AppendReportsWhatFailedWithoutThrowing) {
  // The state folder is below a regular file: no folder can be made there.
  const fs::path file = root_ / "plain-file";
  Write(file, "x");
  struct Case {
    const char* what;
    std::optional<fs::path> state;  // nothing: the variable unset
  };
  const Case cases[] = {
      {"below a file", file / "state"},
      {"a file itself", file},
#ifndef _WIN32
      {"no variable at all", std::nullopt},
#endif
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Overrides the fixture's own setting for this row and puts it back at the end of the loop
    // body.
    ScopedEnv state(kStateVariable, c.state ? c.state->string().c_str() : nullptr);
#ifndef _WIN32
    // HOME has to go as well in the row without a variable, since it is the fallback and would
    // otherwise supply a folder.
    ScopedEnv home("HOME", c.state ? "/nonexistent" : nullptr);
#endif
    HistoryWrite w;
    // The result is declared outside the macro so that the checks below can look at it.
    EXPECT_NO_THROW(w = AppendHistory(FullRecord()));
    EXPECT_FALSE(w.written);
    EXPECT_NE(w.error, "");
    if (c.state) {
      EXPECT_THAT(w.error, HasSubstr("cannot use the folder"));
      // The path is reported although nothing was written, so a message can name the file
      // concerned. It is empty just when no folder could be determined.
      EXPECT_EQ(w.path, Utf8OfPath(*c.state / "romtool" / "history.jsonl"));
    } else {
      EXPECT_EQ(w.path, "");
    }
  }
  std::ifstream in(file);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "x");
}

// Lines longer than any buffer of the C library, so that a line written in parts would
// show in between another writer's.
constexpr int kWriters = 4;
// Four writers with 25 records each make 100 lines of more than 9000 bytes. The check below reads
// the live file alone, so the default bounds have to hold all of them without a rotation.
constexpr int kEach = 25;

// The writer goes into node and the number into outcome, which together identify a record. The
// long file name repeats one letter per writer, 'c' for writer 2 for instance, so a piece of
// another writer's line inside it is visible.
HistoryRecord WriterRecord(int writer, int n) {
  HistoryRecord r = FullRecord();
  r.node = std::to_string(writer);
  r.outcome = std::to_string(n);
  r.file = std::string(9000, static_cast<char>('a' + writer)) + ".zfw";
  return r;
}

// Torn or mixed lines fail to parse or carry the wrong letters. Lost and doubled records show up
// in the counts kept per writer and number. The order between writers is left open, as it depends
// on scheduling.
void ExpectEveryRecordOnceAndWhole(const fs::path& history) {
  std::map<std::pair<std::string, std::string>, int> seen;
  const std::vector<std::string> lines = Lines(history);
  for (const std::string& line : lines) {
    const std::optional<HistoryRecord> r = ParseHistoryLine(line);
    ASSERT_TRUE(r.has_value()) << line.substr(0, 200);
    // The number 0 will do for the comparison because the file name depends on the writer alone.
    EXPECT_EQ(r->file, WriterRecord(std::stoi(r->node), 0).file);
    ++seen[{r->node, r->outcome}];
  }
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kWriters * kEach));
  for (int w = 0; w < kWriters; ++w) {
    for (int n = 0; n < kEach; ++n) {
      // Looking up a missing pair inserts it with a count of 0, so a lost record fails here as 0
      // against 1 and a doubled one as 2. The extra parentheses keep the comma inside the braces
      // from splitting the macro's arguments.
      EXPECT_EQ((seen[{std::to_string(w), std::to_string(n)}]), 1) << w << " " << n;
    }
  }
}

TEST_F(HistoryFiles, ThreadsAppendingAtOnceLeaveWholeLines) {
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    // The writer's number is captured by value because the loop changes it while the threads run.
    // The threads count failures in an atomic, and the check is made after all of them have been
    // joined.
    threads.emplace_back([w, &failed] {
      for (int n = 0; n < kEach; ++n) {
        if (!AppendHistory(WriterRecord(w, n)).written) ++failed;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  ExpectEveryRecordOnceAndWhole(History());
}

#ifndef _WIN32
TEST_F(HistoryFiles, ProcessesAppendingAtOnceLeaveWholeLines) {
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child reports through its exit status, since a failed check recorded in its own memory
    // would not reach the parent. It leaves with _exit, so it does not return into the test
    // framework, where TearDown would delete the folder the other writers are still using.
    if (pid == 0) {
      int failed = 0;
      for (int n = 0; n < kEach; ++n) failed += AppendHistory(WriterRecord(w, n)).written ? 0 : 1;
      ::_exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  // All the children have to end before the file is read, or records still on their way would look
  // lost.
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ExpectEveryRecordOnceAndWhole(History());
}
#endif

TEST_F(HistoryFiles, ReadingSkipsAndCountsWhatIsNotARecord) {
  const HistoryRecord one = FullRecord();
  HistoryRecord two = FullRecord();
  two.operation = "download";
  fs::create_directories(History().parent_path());
  HistoryRecord three = FullRecord();
  three.operation = "erase";
  // A record, a NUL byte and another record on one line: the line is damaged, and neither
  // it nor a NUL hides the lines around it.
  const std::string nulDamaged =
      JsonText(HistoryJson(one)) + std::string(1, '\0') + JsonText(HistoryJson(two));
  // Four lines count as skipped: "garbage", the object with just a time, the line with a NUL
  // between two records, and the line of three NULs. The empty line and the one of blanks are
  // passed over uncounted. The second record ends in a carriage return and newline and still has
  // to be read.
  Write(History(), JsonText(HistoryJson(one)) + "\n" + "garbage\n" + "\n" + "  \t\n" +
                       JsonText(HistoryJson(two)) + "\r\n" + R"({"time":"t"})" + "\n" + nulDamaged +
                       "\n" + std::string(3, '\0') + "\n" + JsonText(HistoryJson(three)) + "\n");
  const HistoryRead read = ReadHistory(History());
  EXPECT_TRUE(read.found);
  EXPECT_EQ(read.error, "");
  EXPECT_EQ(read.skipped, 4u);  // blank lines do not count
  EXPECT_EQ(read.records, (std::vector<HistoryRecord>{one, two, three}));

  // A missing history is not an error, just one not found. A folder in its place is found and does
  // give an error.
  const HistoryRead none = ReadHistory(root_ / "missing.jsonl");
  EXPECT_FALSE(none.found);
  EXPECT_EQ(none.error, "");
  const HistoryRead folder = ReadHistory(root_);
  EXPECT_TRUE(folder.found);
  EXPECT_NE(folder.error, "");
}

// The history command, run as main() runs it, over a file of the test's own.
class HistoryCommandTest : public HistoryFiles {
 protected:
  // Parses the arguments with a fresh app each time, so no option is carried over from an earlier
  // call. Errors in the arguments come out as exceptions for the caller to check. Text printed by
  // the command is caught and handed back through out if the caller wants it.
  CommandResult Run(std::vector<std::string> args, bool json, std::string* out = nullptr) {
    CLI::App app;
    std::unique_ptr<Command> command = MakeHistoryCommand();
    command->Register(app);
    args.insert(args.begin(), "history");
    std::vector<const char*> argv = {"romtool-cli"};
    // These pointers refer to the strings in args, so args must not change between here and the
    // parse.
    for (const std::string& a : args) argv.push_back(a.c_str());
    app.parse(static_cast<int>(argv.size()), argv.data());
    GlobalOptions global;
    global.json = json;
    std::ostringstream captured;
    // Standard output is redirected just around the command. The old buffer has to be back before
    // captured goes out of scope, or std::cout would be left with a pointer to a destroyed buffer.
    std::streambuf* const old = std::cout.rdbuf(captured.rdbuf());
    CommandResult result = command->Run(global);
    std::cout.rdbuf(old);
    if (out) *out = captured.str();
    return result;
  }

  static HistoryRecord At(const char* address, const char* time) {
    HistoryRecord r = FullRecord();
    r.address = address;
    r.time = time;
    return r;
  }
};

TEST_F(HistoryCommandTest, FiltersByAddressAndKeepsTheLast) {
  // The last address, 11:0:0:0, ends in the text 1:0:0:0. A filter that compared just part of the
  // address would list it too.
  const HistoryRecord records[] = {
      At("1:0:0:0", "2026-01-01T00:00:01Z"), At("2:0:0:0", "2026-01-01T00:00:02Z"),
      At("1:0:0:0", "2026-01-01T00:00:03Z"), At("1:0:0:0", "2026-01-01T00:00:04Z"),
      At("11:0:0:0", "2026-01-01T00:00:05Z")};
  std::string text;
  for (const HistoryRecord& r : records) text += JsonText(HistoryJson(r)) + "\n";
  fs::create_directories(History().parent_path());
  // The damaged last line has to be reported as skipped in every case, whatever the filter leaves.
  Write(History(), text + "{\n");

  struct Case {
    std::vector<std::string> args;
    std::vector<int> shown;  // indexes in `records`, oldest first
  };
  // The address filter comes before the limit. For 1:0:0:0 with a limit of 2, the matches 0, 2 and
  // 3 leave 2 and 3; limiting first would leave 3 and 4, and then just 3. A limit above the number
  // of records shows them all, and an address without records gives an empty list, not a failure.
  const Case cases[] = {
      {{}, {0, 1, 2, 3, 4}},
      {{"--address", "1:0:0:0"}, {0, 2, 3}},
      {{"--last", "2"}, {3, 4}},
      {{"--address", "1:0:0:0", "--last", "2"}, {2, 3}},
      {{"--last", "9"}, {0, 1, 2, 3, 4}},
      {{"--address", "3:0:0:0"}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const CommandResult result = Run(c.args, true);
    EXPECT_EQ(result.exitCode, kExitOk);
    EXPECT_EQ(result.json["path"], Utf8OfPath(History()));
    EXPECT_EQ(result.json["skipped"], 1);
    // Starts as an empty array, since a default value would be null and would not equal the empty
    // list of the last case.
    Json expected = Json::array();
    for (int i : c.shown) expected.push_back(HistoryJson(records[i]));
    EXPECT_EQ(result.json["records"], expected);
  }
}

TEST_F(HistoryCommandTest, ShowsEachRecordOnOneLine) {
  HistoryRecord erase = FullRecord();
  erase.operation = "erase";
  erase.before = erase.after = {};
  erase.file = erase.fileSha256 = erase.backup = erase.backupSha256 = "";
  erase.range = "00010000-0001FFFF";
  fs::create_directories(History().parent_path());
  Write(History(),
        JsonText(HistoryJson(FullRecord())) + "\n" + JsonText(HistoryJson(erase)) + "\n");
  std::string out;
  EXPECT_EQ(Run({}, false, &out).exitCode, kExitOk);
  // The digest of the file is shortened to its first 12 digits and that of the backup is not
  // shown. The erase has no versions or files, so those columns vanish and the range takes their
  // place. Node, product name and outcome appear in neither line.
  EXPECT_EQ(out,
            "2026-12-15T10:20:30Z  update  2:0:0:0  00720A01  BIOS 1.00 -> 1.10, CardIF 2.00 -> "
            "2.10  ok  file /home/tech/ファーム 1.10.zfw (sha256 ba7816bf8f01)  backup "
            "QOR720-backup-20261215-102000.zfw\n"
            "2026-12-15T10:20:30Z  erase  2:0:0:0  00720A01  00010000-0001FFFF  ok\n");
}

// A line damaged by a NUL byte (an erase, a NUL, then a failed update) is skipped and counted;
// the records around it are all listed.
TEST_F(HistoryCommandTest, ANulDamagedLineIsSkippedAndHidesNothing) {
  HistoryRecord erase = At("1:0:0:0", "2026-01-01T00:00:02Z");
  erase.operation = "erase";
  HistoryRecord failed = At("1:0:0:0", "2026-01-01T00:00:03Z");
  failed.exitCode = 6;
  failed.result = "device-write-failed";
  const HistoryRecord before = At("1:0:0:0", "2026-01-01T00:00:01Z");
  const HistoryRecord after = At("2:0:0:0", "2026-01-01T00:00:04Z");
  fs::create_directories(History().parent_path());
  Write(History(), JsonText(HistoryJson(before)) + "\n" + JsonText(HistoryJson(erase)) +
                       std::string(1, '\0') + JsonText(HistoryJson(failed)) + "\n" +
                       JsonText(HistoryJson(after)) + "\n");
  const CommandResult result = Run({}, true);
  EXPECT_EQ(result.exitCode, kExitOk);
  EXPECT_EQ(result.json["skipped"], 1);
  EXPECT_EQ(result.json["records"], (Json::array({HistoryJson(before), HistoryJson(after)})));
}

TEST_F(HistoryCommandTest, NoFileIsAnEmptyHistoryAndAnUnreadableOneAnError) {
  std::string out;
  // Nothing has been written yet, so neither the file nor its folder exists. That is a success
  // with an empty list, and the text names the place where the history would be.
  const CommandResult empty = Run({}, false, &out);
  EXPECT_EQ(empty.exitCode, kExitOk);
  EXPECT_EQ(empty.json["records"], Json::array());
  EXPECT_THAT(out, HasSubstr(Utf8OfPath(History())));

  // A folder where the file should be: it exists but cannot be read, whoever runs this.
  fs::create_directories(History());
  // Here the failure has an exit code of its own and a message with the path, so a caller can tell
  // it from a history that is just empty.
  const CommandResult unreadable = Run({}, true);
  EXPECT_EQ(unreadable.exitCode, kExitFileUnusable);
  EXPECT_THAT(unreadable.json["message"].get<std::string>(), HasSubstr(Utf8OfPath(History())));
}

TEST_F(HistoryCommandTest, RefusesAnAddressThatIsNotOne) {
  // An address is four numbers joined by colons. The cases have too few parts, too many, a letter,
  // an empty part in the middle, an empty one at the end, and a device node in place of an
  // address.
  for (const char* address : {"1:0:0", "1:0:0:0:0", "a:0:0:0", "1::0:0", "1:0:0:", "/dev/sg1"}) {
    SCOPED_TRACE(address);
    EXPECT_THROW(Run({"--address", address}, true), CLI::ValidationError);
  }
  // A limit of zero is refused as a wrong argument and does not mean an empty listing or no limit.
  EXPECT_THROW(Run({"--last", "0"}, true), CLI::ValidationError);
}

}  // namespace

// The history stays bounded: the oldest lines move to the rotated file, which keeps its
// newest and every record of a backup still on disk; a rotation cut short by a crash moves
// nothing twice; appenders in several processes lose nothing across rotations; and the
// history command lists both files.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "command.h"
#include "exit_codes.h"
#include "history.h"

namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

constexpr const char* kNow = "2026-12-15T10:00:00Z";
constexpr const char* kCutoff = "2025-12-15T10:00:00Z";

std::string ReadText(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteText(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Record n: an erase at a time of its own (n seconds after `base`'s midnight).
HistoryRecord Numbered(int n, const std::string& day = "2026-12-01") {
  HistoryRecord r;
  r.time = day + "T" + (n / 3600 < 10 ? "0" : "") + std::to_string(n / 3600) + ":" +
           (n / 60 % 60 < 10 ? "0" : "") + std::to_string(n / 60 % 60) + ":" +
           (n % 60 < 10 ? "0" : "") + std::to_string(n % 60) + "Z";
  r.operation = "erase";
  r.address = "0:0:1:0";
  r.range = std::to_string(n);
  r.result = "ok";
  return r;
}

std::string Line(const HistoryRecord& r) {
  return JsonText(HistoryJson(r)) + "\n";
}

// The numbers (`range`) of the records of a text, marks left out, in order.
std::vector<int> Numbers(const std::string& text) {
  std::vector<int> numbers;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    const std::optional<HistoryRecord> r = ParseHistoryLine(line);
    if (r && r->operation != "rotation") numbers.push_back(std::stoi(r->range));
  }
  return numbers;
}

std::vector<int> Range(int first, int last) {
  std::vector<int> numbers;
  for (int n = first; n <= last; ++n) numbers.push_back(n);
  return numbers;
}

HistoryBounds Small() {
  HistoryBounds bounds;
  bounds.liveRecords = 10;
  bounds.liveKept = 4;
  bounds.rotatedRecords = 8;
  return bounds;
}

const auto kNoBackups = [](const std::string&) { return false; };

TEST(HistoryRotationPlan, NothingIsDueWithinTheBounds) {
  std::string live;
  for (int n = 0; n < 10; ++n) live += Line(Numbered(n));
  const HistoryRotation plan = PlanHistoryRotation(live, "", Small(), kNow, kCutoff, kNoBackups);
  EXPECT_FALSE(plan.due);
}

// More lines than the live file may hold: the oldest move, the live file keeps its newest,
// and the rotated file keeps its newest beyond that.
TEST(HistoryRotationPlan, TheOldestMoveAndTheRotatedFileKeepsItsNewest) {
  struct Case {
    const char* what;
    int rotatedBefore;  // records 100.. already rotated
    int live;           // records 0.. in the live file
    std::vector<int> rotated, kept;
  };
  const Case cases[] = {
      // 11 > 10: all but the newest 4 move.
      {"first rotation", 0, 11, Range(0, 6), Range(7, 10)},
      // 3 rotated before + 7 moved = 10 > 8: the 2 oldest rotated ones go.
      {"rotated file trimmed", 3, 11, {102, 0, 1, 2, 3, 4, 5, 6}, Range(7, 10)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string live, rotated;
    for (int n = 0; n < c.rotatedBefore; ++n) rotated += Line(Numbered(100 + n, "2026-11-01"));
    for (int n = 0; n < c.live; ++n) live += Line(Numbered(n));
    const HistoryRotation plan =
        PlanHistoryRotation(live, rotated, Small(), kNow, kCutoff, kNoBackups);
    ASSERT_TRUE(plan.due);
    EXPECT_EQ(Numbers(plan.live), c.kept);
    EXPECT_EQ(Numbers(plan.rotated), c.rotated);
    EXPECT_EQ(plan.moved, 7u);
  }
}

TEST(HistoryRotationPlan, RecordsOlderThanTheCutoffMoveEvenInAShortFile) {
  std::string live;
  for (int n = 0; n < 3; ++n) live += Line(Numbered(n, "2025-01-01"));
  live += "a damaged line\n";
  for (int n = 3; n < 5; ++n) live += Line(Numbered(n, "2026-06-01"));
  const HistoryRotation plan = PlanHistoryRotation(live, "", Small(), kNow, kCutoff, kNoBackups);
  ASSERT_TRUE(plan.due);
  EXPECT_EQ(Numbers(plan.live), Range(3, 4));
  EXPECT_EQ(Numbers(plan.rotated), Range(0, 2));
  // The damaged line after the old ones stays with the newer ones.
  EXPECT_THAT(plan.live, HasSubstr("a damaged line\n"));
}

// However old, and however far over the bound, a record of a backup still on disk stays.
TEST(HistoryRotationPlan, ARecordOfABackupStillOnDiskIsNeverDropped) {
  std::string rotated, live;
  HistoryRecord backup = Numbered(100, "2020-01-01");
  backup.operation = "backup";
  backup.file = "/backups/kept.zfw";
  HistoryRecord update = Numbered(101, "2020-01-01");
  update.operation = "update";
  update.backup = "/backups/kept.zfw";
  HistoryRecord gone = Numbered(102, "2020-01-01");
  gone.operation = "backup";
  gone.file = "/backups/gone.zfw";
  rotated = Line(backup) + Line(update) + Line(gone);
  for (int n = 0; n < 30; ++n) live += Line(Numbered(n));
  const HistoryRotation plan =
      PlanHistoryRotation(live, rotated, Small(), kNow, kCutoff,
                          [](const std::string& name) { return name == "/backups/kept.zfw"; });
  ASSERT_TRUE(plan.due);
  std::vector<int> expected = {100, 101};
  for (int n = 20; n <= 25; ++n) expected.push_back(n);
  EXPECT_EQ(Numbers(plan.rotated), expected);
  EXPECT_EQ(Numbers(plan.live), Range(26, 29));
}

// The rotated file is replaced first. A crash before the live file is replaced leaves the
// moved lines in both: they are read once, and the next rotation moves them no second time.
TEST(HistoryRotationPlan, ARotationCutShortByACrashMovesNothingTwice) {
  std::string live;
  for (int n = 0; n < 11; ++n) live += Line(Numbered(n));
  const HistoryRotation first = PlanHistoryRotation(live, "", Small(), kNow, kCutoff, kNoBackups);
  ASSERT_TRUE(first.due);
  // The crash: the rotated file is new, the live one old, and an append came after.
  const std::string liveAfterCrash = live + Line(Numbered(11));
  const HistoryRotation second =
      PlanHistoryRotation(liveAfterCrash, first.rotated, Small(), kNow, kCutoff, kNoBackups);
  ASSERT_TRUE(second.due);
  EXPECT_EQ(Numbers(second.rotated), Range(0, 6));
  EXPECT_EQ(Numbers(second.live), Range(7, 11));

  // The mark is no record, and no copy is read twice.
  const fs::path dir = fs::temp_directory_path() /
                       ("romtool-rotation-crash-" + std::to_string(std::random_device{}()));
  fs::create_directories(dir);
  WriteText(dir / "history.jsonl", liveAfterCrash);
  WriteText(dir / "history.1.jsonl", first.rotated);
  const HistoryRead read = ReadWholeHistory(dir / "history.jsonl");
  std::vector<int> numbers;
  for (const HistoryRecord& r : read.records) numbers.push_back(std::stoi(r.range));
  EXPECT_EQ(numbers, Range(0, 11));
  EXPECT_EQ(read.skipped, 0u);
  EXPECT_EQ(read.rotated, Utf8OfPath(dir / "history.1.jsonl"));
  fs::remove_all(dir);
}

// Byte-identical lines on both sides of the cut: the rotation cuts by position, so the
// records the live file keeps are neither taken for moved ones nor read twice, whether the
// live file was replaced or a crash came before it was.
TEST(HistoryRotationPlan, IdenticalLinesAcrossTheCutAreNeitherLostNorDoubled) {
  HistoryBounds bounds;
  bounds.liveRecords = 2;
  bounds.liveKept = 2;
  bounds.rotatedRecords = 7;
  const std::string same = Line(Numbered(5));
  const std::string live = same + same + same;
  const HistoryRotation plan = PlanHistoryRotation(live, "", bounds, kNow, kCutoff, kNoBackups);
  ASSERT_TRUE(plan.due);
  EXPECT_EQ(plan.moved, 1u);
  EXPECT_EQ(Numbers(plan.rotated), (std::vector<int>{5}));
  EXPECT_EQ(Numbers(plan.live), (std::vector<int>{5, 5}));
  const auto whole = [](const std::string& liveText, const std::string& rotatedText) {
    return Numbers(rotatedText + liveText.substr(HistoryAlreadyMoved(liveText, rotatedText)));
  };
  // Replaced, and one more record appended alike: four in all.
  const std::string replaced = plan.live + same;
  EXPECT_EQ(whole(replaced, plan.rotated), (std::vector<int>{5, 5, 5, 5}));
  // A crash before the live file was replaced: the three of the old file, once.
  EXPECT_EQ(whole(live, plan.rotated), (std::vector<int>{5, 5, 5}));
  // And the next rotation of the replaced file moves the oldest of its own, none twice.
  const HistoryRotation next =
      PlanHistoryRotation(replaced, plan.rotated, bounds, kNow, kCutoff, kNoBackups);
  ASSERT_TRUE(next.due);
  EXPECT_EQ(Numbers(next.rotated), (std::vector<int>{5, 5}));
  EXPECT_EQ(Numbers(next.live), (std::vector<int>{5, 5}));
}

// The history's own folder, through XDG_STATE_HOME (LOCALAPPDATA on Windows).
class HistoryRotationFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    root_ = fs::temp_directory_path() /
            ("romtool-rotation-" +
             std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + "-" +
             std::to_string(std::random_device{}()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "backups");
#ifdef _WIN32
    ::_putenv_s("LOCALAPPDATA", (root_ / "state").string().c_str());
#else
    ::setenv("XDG_STATE_HOME", (root_ / "state").c_str(), 1);
#endif
  }
  void TearDown() override {
    std::error_code ignored;
    fs::remove_all(root_, ignored);
  }

  fs::path Live() const {
    return root_ / "state" / "romtool" / "history.jsonl";
  }
  fs::path Rotated() const {
    return root_ / "state" / "romtool" / "history.1.jsonl";
  }

  fs::path root_;
};

TEST_F(HistoryRotationFiles, AppendsKeepBothFilesWithinTheirBounds) {
  const HistoryBounds bounds = Small();
  // A backup that stays on disk, recorded first of all; one that is removed.
  HistoryRecord kept = Numbered(1000);
  kept.operation = "backup";
  kept.file = Utf8OfPath(root_ / "backups" / "kept.zfw");
  WriteText(root_ / "backups" / "kept.zfw", "rom");
  HistoryRecord removed = Numbered(1001);
  removed.operation = "backup";
  removed.file = Utf8OfPath(root_ / "backups" / "removed.zfw");
  ASSERT_TRUE(AppendHistory(kept, bounds).written);
  ASSERT_TRUE(AppendHistory(removed, bounds).written);
  bool rotatedOnce = false;
  for (int n = 0; n < 60; ++n) {
    const HistoryWrite w = AppendHistory(Numbered(n), bounds);
    ASSERT_TRUE(w.written) << w.error;
    EXPECT_EQ(w.rotationError, "");
    rotatedOnce = rotatedOnce || w.rotated;
    EXPECT_LE(Numbers(ReadText(Live())).size(), bounds.liveRecords);
    EXPECT_LE(Numbers(ReadText(Rotated())).size(), bounds.rotatedRecords + 1);
  }
  EXPECT_TRUE(rotatedOnce);
  const HistoryRead all = ReadWholeHistory(Live());
  ASSERT_EQ(all.error, "");
  std::vector<int> numbers;
  for (const HistoryRecord& r : all.records) numbers.push_back(std::stoi(r.range));
  // Oldest first: the kept backup, then the newest lines up to the bounds.
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.front(), 1000);
  EXPECT_EQ(numbers.back(), 59);
  EXPECT_EQ(std::count(numbers.begin(), numbers.end(), 1001), 0);
  EXPECT_TRUE(std::is_sorted(numbers.begin() + 1, numbers.end()));
  EXPECT_LE(numbers.size(), bounds.liveRecords + bounds.rotatedRecords + 1);
  // Nothing newer than the oldest kept line is missing.
  EXPECT_EQ(std::vector<int>(numbers.begin() + 1, numbers.end()), Range(numbers[1], 59));
  // No temporary file is left.
  for (const auto& entry : fs::directory_iterator(Live().parent_path())) {
    EXPECT_THAT(entry.path().filename().string(), ::testing::Not(HasSubstr(".new")));
  }
}

TEST_F(HistoryRotationFiles, TheHistoryCommandListsTheRotatedRecordsFirst) {
  const HistoryBounds bounds = Small();
  for (int n = 0; n < 12; ++n) ASSERT_TRUE(AppendHistory(Numbered(n), bounds).written);
  ASSERT_TRUE(fs::exists(Rotated()));
  CLI::App app;
  std::unique_ptr<Command> command = MakeHistoryCommand();
  command->Register(app);
  const char* argv[] = {"romtool-cli", "history"};
  app.parse(2, argv);
  GlobalOptions global;
  global.json = true;
  const CommandResult result = command->Run(global);
  EXPECT_EQ(result.exitCode, kExitOk);
  EXPECT_EQ(result.json["rotated"], Utf8OfPath(Rotated()));
  std::vector<int> numbers;
  for (const Json& r : result.json["records"])
    numbers.push_back(std::stoi(r["range"].get<std::string>()));
  EXPECT_EQ(numbers, Range(0, 11));
  EXPECT_EQ(result.json["skipped"], 0);
}

constexpr int kWriters = 4, kEach = 40;

// Bounds that rotate again and again, yet are wide enough to drop no record.
HistoryBounds Busy() {
  HistoryBounds bounds;
  bounds.liveRecords = 12;
  bounds.liveKept = 5;
  bounds.rotatedRecords = kWriters * kEach;
  return bounds;
}

// Every writer's records are in one of the two files exactly once, each writer's in order.
void ExpectEveryRecordOnceInOrder(const fs::path& live, const fs::path& rotated,
                                  const HistoryBounds& bounds) {
  std::map<int, int> seen;
  for (const int n : Numbers(ReadText(rotated))) ++seen[n];
  for (const int n : Numbers(ReadText(live))) ++seen[n];
  EXPECT_EQ(seen.size(), static_cast<std::size_t>(kWriters * kEach));
  for (int w = 0; w < kWriters; ++w) {
    for (int n = 0; n < kEach; ++n) EXPECT_EQ(seen[w * 1000 + n], 1) << w << " " << n;
  }
  EXPECT_LE(Numbers(ReadText(live)).size(), bounds.liveRecords);
  const HistoryRead all = ReadWholeHistory(live);
  std::map<int, int> last;
  for (const HistoryRecord& r : all.records) {
    const int n = std::stoi(r.range);
    if (last.count(n / 1000)) {
      EXPECT_LT(last[n / 1000], n);
    }
    last[n / 1000] = n;
  }
}

// Threads take the appenders' lock each through a file handle of their own, as processes do.
TEST_F(HistoryRotationFiles, ThreadsAppendingAcrossRotationsLoseAndDoubleNothing) {
  const HistoryBounds bounds = Busy();
  std::atomic<int> failed{0};
  std::vector<std::thread> threads;
  for (int w = 0; w < kWriters; ++w) {
    threads.emplace_back([w, &bounds, &failed] {
      for (int n = 0; n < kEach; ++n) {
        const HistoryWrite written = AppendHistory(Numbered(w * 1000 + n), bounds);
        if (!written.written || !written.rotationError.empty()) ++failed;
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(failed.load(), 0);
  ExpectEveryRecordOnceInOrder(Live(), Rotated(), bounds);
}

#ifndef _WIN32
// Processes appending at once while the file rotates again and again.
TEST_F(HistoryRotationFiles, ProcessesAppendingAcrossRotationsLoseAndDoubleNothing) {
  const HistoryBounds bounds = Busy();
  std::vector<pid_t> children;
  for (int w = 0; w < kWriters; ++w) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      int failed = 0;
      for (int n = 0; n < kEach; ++n) {
        const HistoryWrite written = AppendHistory(Numbered(w * 1000 + n), bounds);
        failed += written.written && written.rotationError.empty() ? 0 : 1;
      }
      ::_exit(failed == 0 ? 0 : 1);
    }
    children.push_back(pid);
  }
  for (const pid_t pid : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  ExpectEveryRecordOnceInOrder(Live(), Rotated(), bounds);
}
#endif

}  // namespace

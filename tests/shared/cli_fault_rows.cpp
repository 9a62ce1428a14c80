/*
 * Drives update, download, erase and verify through single injected faults and checks what each
 * leaves behind. A row pairs a command with a fault, optional device settings and the expected
 * exit code. PrepareRow fills a directory with the input files and returns the arguments for the
 * emulator and the command line tool. The caller runs both, with the emulator's log going to "log"
 * in that directory, and then hands the exit code to ExpectRowOutcome. The two functions share no
 * state but that directory and the image generators, so a change to a file name or image in one
 * must be made in the other.
 */
#include "cli_fault_rows.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "emulator_log.h"
#include "rom_images.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace cli_test {

namespace {

// Reads are counted per kind: an update reads the whole ROM before writing, which is also
// its backup (16 chunks, each twice: reads 1-32), then reads it all back (reads 33-64). A
// fault at one read is read again; a fault at every read from some point on is the
// device's answer.
const std::vector<Row> kRows = {
    // update with a backup
    {"update_clean", Command::kUpdate, "", 0},
    {"update_info_busy_once", Command::kUpdate, "kind=info-read,at=1,type=busy", 0},
    {"update_info_short_once", Command::kUpdate, "kind=info-read,at=1,type=short:0", 0},
    {"update_info_always_short", Command::kUpdate, "kind=info-read,from=1,type=short:0", 13},
    {"update_info_host", Command::kUpdate, "kind=info-read,from=1,type=host", 13},
    {"update_backup_short_once", Command::kUpdate, "kind=rom-read,at=3,type=short:16384", 0},
    {"update_backup_always_short", Command::kUpdate, "kind=rom-read,from=3,type=short:16384", 9},
    {"update_backup_flip_once", Command::kUpdate, "kind=rom-read,at=5,type=flip:100", 0},
    {"update_backup_busy_once", Command::kUpdate, "kind=rom-read,at=2,type=busy", 0},
    {"update_backup_check", Command::kUpdate, "kind=rom-read,at=3,type=check:3/11/00", 9},
    {"update_backup_gone", Command::kUpdate, "kind=rom-read,at=3,type=gone", 9},
    {"update_readback_early_host", Command::kUpdate, "kind=rom-read,at=35,type=host", 9},
    {"update_write_host", Command::kUpdate, "kind=rom-write,at=2,type=host", 6},
    {"update_write_check", Command::kUpdate, "kind=rom-write,at=2,type=check:5/24/00", 6},
    {"update_write_busy_once", Command::kUpdate, "kind=rom-write,at=2,type=busy", 0},
    {"update_write_gone", Command::kUpdate, "kind=rom-write,at=4,type=gone", 6},
    {"update_commit_host", Command::kUpdate, "kind=commit,at=1,type=host", 6},
    {"update_commit_failure_bits", Command::kUpdate, "kind=commit,at=1,type=status-bits:0x20000",
     7},
    {"update_commit_never_finishes", Command::kUpdate, "kind=commit,at=1,type=never-finish", 7},
    {"update_poll_busy_once", Command::kUpdate, "kind=status-read,at=2,type=busy", 0},
    {"update_poll_short_once", Command::kUpdate, "kind=status-read,at=1,type=short:0", 0},
    // A poll that fails is polled again; only polls that keep failing leave the state unknown.
    {"update_poll_host_once", Command::kUpdate, "kind=status-read,at=1,type=host", 0},
    {"update_poll_host_always", Command::kUpdate, "kind=status-read,from=1,type=host", 9},
    {"update_readback_busy_once", Command::kUpdate, "kind=rom-read,at=41,type=busy", 0},
    {"update_readback_flip_once", Command::kUpdate, "kind=rom-read,at=43,type=flip:100", 0},
    {"update_readback_always_flipped", Command::kUpdate, "kind=rom-read,from=41,type=flip:100", 8},
    {"update_readback_always_short", Command::kUpdate, "kind=rom-read,from=41,type=short:16384", 9},
    {"update_readback_host", Command::kUpdate, "kind=rom-read,at=45,type=host", 9},
    {"update_device_takes_no_updates", Command::kUpdate, "", 15, "update=0"},
    {"update_device_without_magic", Command::kUpdate, "", 13, "magic=bad"},
    // download over an existing file
    {"download_clean", Command::kDownload, "", 0},
    {"download_short_once", Command::kDownload, "kind=rom-read,at=3,type=short:16384", 0},
    {"download_always_empty", Command::kDownload, "kind=rom-read,from=1,type=short:0", 9},
    {"download_condition_met_without_data", Command::kDownload,
     "kind=rom-read,from=1,type=status:04", 9},
    {"download_flip_once", Command::kDownload, "kind=rom-read,at=5,type=flip:100", 0},
    {"download_busy_once", Command::kDownload, "kind=rom-read,at=3,type=busy", 0},
    {"download_host", Command::kDownload, "kind=rom-read,at=3,type=host", 9},
    {"download_gone", Command::kDownload, "kind=rom-read,at=7,type=gone", 9},
    {"download_info_always_short", Command::kDownload, "kind=info-read,from=1,type=short:0", 13},
    // erase, read back
    {"erase_clean", Command::kErase, "", 0},
    {"erase_info_busy_once", Command::kErase, "kind=info-read,at=1,type=busy", 0},
    {"erase_info_host", Command::kErase, "kind=info-read,from=1,type=host", 13},
    {"erase_write_host", Command::kErase, "kind=rom-write,at=2,type=host", 6},
    {"erase_write_check", Command::kErase, "kind=rom-write,at=3,type=check:5/24/00", 6},
    {"erase_commit_failure_bits", Command::kErase, "kind=commit,at=1,type=status-bits:0x10000", 7},
    {"erase_poll_busy_once", Command::kErase, "kind=status-read,at=2,type=busy", 0},
    {"erase_readback_always_flipped", Command::kErase, "kind=rom-read,from=1,type=flip:100", 8},
    {"erase_readback_host", Command::kErase, "kind=rom-read,at=1,type=host", 9},
    {"erase_device_takes_no_updates", Command::kErase, "", 15, "update=0"},
    // verify, which writes nothing
    {"verify_clean", Command::kVerify, "", 0},
    {"verify_short_once", Command::kVerify, "kind=rom-read,at=3,type=short:16384", 0},
    {"verify_always_empty", Command::kVerify, "kind=rom-read,from=1,type=short:0", 9},
    {"verify_always_flipped", Command::kVerify, "kind=rom-read,from=1,type=flip:100", 8},
    {"verify_flip_once", Command::kVerify, "kind=rom-read,at=5,type=flip:100", 0},
    {"verify_check", Command::kVerify, "kind=rom-read,at=1,type=check:3/11/00", 9},
    {"verify_info_host", Command::kVerify, "kind=info-read,from=1,type=host", 13},
};

// Content of the download target before the run. Finding it unchanged afterwards shows that a
// failed download did not touch the existing file.
const char kSentinel[] = "a file that was here before";

}  // namespace

// In the rows, 6 follows a chunk or commit command that fails, 7 a commit that reports failure or
// never finishes, 8 data that keeps differing, 9 reads or polls that keep failing, 13 an unusable
// information block and 15 a device that takes no updates. Erase makes no backup, so its read 1 is
// already the read back. The vector is built during static initialization, so initializers in
// other files must not rely on it.
const std::vector<Row>& FaultRows() {
  return kRows;
}

RowRun PrepareRow(const Row& row, const fs::path& dir) {
  const std::string old = Rom(OldByte);
  WriteFile(dir / "dev.rom", old);
  RowRun run;
  std::string device = "rom=" + (dir / "dev.rom").string();
  // Extra settings follow the ROM path after a comma, as in "rom=<dir>/dev.rom,update=0".
  if (!row.device.empty()) device.append(",").append(row.device);
  run.emulator = {"--device", device};
  if (!row.fault.empty()) run.emulator.insert(run.emulator.end(), {"--fault", row.fault});
  switch (row.command) {
    case Command::kUpdate:
      // The end address is inclusive, which is why ExpectRowOutcome compares with <= and the
      // verify file below ends at kRomSize - 1.
      WriteFile(dir / "new.zfw", ZfwFile(Rom(NewByte), kUpdateStart, kUpdateEnd));
      run.cli = {"update", "--yes", "--backup", (dir / "bk.zfw").string(),
                 (dir / "new.zfw").string()};
      break;
    case Command::kDownload:
      WriteFile(dir / "dl.zfw", kSentinel);
      run.cli = {"download", "--force", (dir / "dl.zfw").string()};
      break;
    case Command::kErase:
      // The addresses are hexadecimal and the end is inclusive. The start, 0x8000, is not where
      // the expected erasure begins: ExpectRowOutcome wants FF from address 0 up to kEraseTop,
      // because whole blocks are erased.
      run.cli = {"erase", "--yes", "8000", "27FFF"};
      break;
    case Command::kVerify:
      // The file holds the same image as the device, so any difference that verify reports comes
      // from the injected fault.
      WriteFile(dir / "old.zfw", ZfwFile(old, 0, kRomSize - 1));
      run.cli = {"verify", (dir / "old.zfw").string()};
      break;
  }
  return run;
}

// Call it once the emulator has written its ROM file and log. The ASSERT macros return from this
// function only, so the caller carries on after a fatal failure here.
void ExpectRowOutcome(const Row& row, int exitCode, const fs::path& dir) {
  const std::string old = Rom(OldByte);
  const std::string rom = ReadFile(dir / "dev.rom");
  const auto commands = ParseLog(ReadFile(dir / "log"));
  // The loops below index rom up to kRomSize, so a short file has to stop the check here.
  ASSERT_EQ(rom.size(), kRomSize);
  EXPECT_EQ(exitCode, row.exitCode);
  ExpectNoCommitAfterAFailedChunk(commands);
  // Taken from the emulator's log and not from the ROM, so a write that failed or left the bytes
  // unchanged still counts.
  const bool wrote = AnyOfKind(commands, {"rom-write", "commit"});

  switch (row.command) {
    case Command::kUpdate: {
      const std::string updated = Rom(NewByte);
      for (std::uint32_t a = 0; a < kRomSize; ++a) {
        const bool inRange = a >= kUpdateStart && a <= kUpdateEnd;
        // Bytes outside the file's range must survive whatever the exit code. Those inside are
        // compared only after success, since an interrupted update may leave a mix of old and new
        // chunks.
        if (!inRange) {
          ASSERT_EQ(rom[a], old[a]) << "outside the range at " << std::hex << a;
        }
        if (inRange && exitCode == 0) {
          ASSERT_EQ(rom[a], updated[a]) << std::hex << a;
        }
      }
      // A backup is the old ROM, whole, or nothing.
      if (fs::exists(dir / "bk.zfw")) {
        const std::string backup = ReadFile(dir / "bk.zfw");
        // 256 bytes precede the ROM image in the file, and the comparison below skips them.
        ASSERT_EQ(backup.size(), 256 + kRomSize);
        // Comparing inside EXPECT_TRUE keeps a failure from printing both ROM images.
        EXPECT_TRUE(backup.substr(256) == old) << "the backup is not the old ROM";
      }
      // These two codes mean the tool gave up on the information block or on the device's refusal
      // of updates, so neither a chunk nor a commit may have been sent.
      if (exitCode == 13 || exitCode == 15) {
        EXPECT_FALSE(wrote);
      }
      break;
    }
    case Command::kDownload: {
      const std::string file = ReadFile(dir / "dl.zfw");
      // Success must replace the old file with a complete one, and any failure must leave the
      // sentinel, never a partial download.
      if (exitCode == 0) {
        ASSERT_EQ(file.size(), 256 + kRomSize);
        EXPECT_TRUE(file.substr(256) == rom) << "the file is not the device's ROM";
      } else {
        EXPECT_EQ(file, kSentinel);
      }
      EXPECT_FALSE(wrote);
      EXPECT_EQ(rom, old);
      break;
    }
    case Command::kErase:
      for (std::uint32_t a = 0; a < kRomSize; ++a) {
        if (a >= kEraseTop) {
          ASSERT_EQ(rom[a], old[a]) << "outside the blocks at " << std::hex << a;
        }
        if (a < kEraseTop && exitCode == 0) {
          // Both sides are char. Compared with the int 0xFF, an erased byte would not match where
          // char is signed, as it would be -1.
          ASSERT_EQ(rom[a], '\xFF') << std::hex << a;
        }
      }
      if (exitCode == 13 || exitCode == 15) {
        EXPECT_FALSE(wrote);
      }
      break;
    case Command::kVerify:
      // Verify must leave the device alone even when it finds a difference or a read fails, so
      // these checks do not depend on the exit code.
      EXPECT_FALSE(wrote);
      EXPECT_EQ(rom, old);
      break;
  }
}

}  // namespace cli_test

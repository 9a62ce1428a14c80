// vm-rows: the CLI's fault rows and ROM images for the guest's scenarios, from the same
// builders and expectations the emulated runs use, so a row means one thing everywhere.
//
//   vm-rows prepare ROW DIR      puts the row's device ROM and files into DIR; prints
//                                "device ARGS" (the device program's options) and
//                                "cli ARGS" (romtool-cli's arguments), one line each
//   vm-rows check ROW EXIT DIR   the row's expectations on its end (device ROM in
//                                DIR/dev.rom, the device's log in DIR/log); exit 0 when met
//   vm-rows images DIR           the images the scenarios share: old.rom (the device's ROM
//                                before), new.zfw (an update of part of it), updated.rom
//                                (the ROM after that update), old.zfw (all of old.rom),
//                                erased.rom (old.rom after erasing 8000-27FFF)
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "cli_fault_rows.h"
#include "rom_images.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

const cli_test::Row* g_row = nullptr;
int g_exitCode = 0;
fs::path g_dir;

const cli_test::Row* FindRow(const std::string& name) {
  for (const cli_test::Row& row : cli_test::FaultRows()) {
    if (name == row.name) return &row;
  }
  return nullptr;
}

void PrintLine(const char* label, const std::vector<std::string>& args) {
  std::string line = label;
  for (const std::string& arg : args) line.append(" ").append(arg);
  std::puts(line.c_str());
}

int Images(const fs::path& dir) {
  using namespace cli_test;
  const std::string old = Rom(OldByte), updated0 = Rom(NewByte);
  std::string updated = old, erased = old;
  updated.replace(kUpdateStart, kUpdateEnd - kUpdateStart + 1, updated0, kUpdateStart,
                  kUpdateEnd - kUpdateStart + 1);
  erased.replace(0, kEraseTop, kEraseTop, '\xFF');
  WriteFile(dir / "old.rom", old);
  WriteFile(dir / "new.zfw", ZfwFile(updated0, kUpdateStart, kUpdateEnd));
  WriteFile(dir / "updated.rom", updated);
  WriteFile(dir / "old.zfw", ZfwFile(old, 0, kRomSize - 1));
  WriteFile(dir / "erased.rom", erased);
  return 0;
}

}  // namespace

TEST(VmRow, Outcome) {
  cli_test::ExpectRowOutcome(*g_row, g_exitCode, g_dir);
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "images" && argc == 3) return Images(argv[2]);
  if ((mode == "prepare" && argc == 4) || (mode == "check" && argc == 5)) {
    g_row = FindRow(argv[2]);
    if (g_row == nullptr) {
      std::fprintf(stderr, "vm-rows: no row %s\n", argv[2]);
      return 2;
    }
    if (mode == "prepare") {
      const cli_test::RowRun run = cli_test::PrepareRow(*g_row, argv[3]);
      PrintLine("device", run.emulator);
      PrintLine("cli", run.cli);
      return 0;
    }
    g_exitCode = std::atoi(argv[3]);
    g_dir = argv[4];
    int gtestArgc = 2;
    char brief[] = "--gtest_brief=1";
    char* gtestArgv[] = {argv[0], brief, nullptr};
    testing::InitGoogleTest(&gtestArgc, gtestArgv);
    return RUN_ALL_TESTS() == 0 ? 0 : 1;
  }
  std::fprintf(stderr, "usage: vm-rows prepare ROW DIR | check ROW EXIT DIR | images DIR\n");
  return 2;
}

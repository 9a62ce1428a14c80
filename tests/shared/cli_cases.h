// Cases that the Linux and the Windows runs of romtool-cli share, where only the way the
// devices are presented differs.
#pragma once

namespace cli_test {

// update --all: three devices the file is meant for and one it is not; the second one's
// write fails on its third chunk. Each device keeps its ROM in the file of its settings.
struct FleetDevice {
  const char* settings;  // the emulator's --device settings
  const char* rom;       // its ROM file
  bool updated;          // it ends with the file's firmware
};
inline constexpr FleetDevice kFleet[] = {
    {"address=0:0:1:0,rom=a.rom", "a.rom", true},
    {"address=0:0:2:0,rom=b.rom", "b.rom", false},
    {"model=508,address=0:0:3:0,rom=c.rom", "c.rom", false},
    {"address=0:0:4:0,rom=d.rom", "d.rom", true},
};
inline constexpr char kFleetFault[] = "device=1,kind=rom-write,at=3,type=check:3/0C/00";

// The history after a download, an update with its backup, a failed update with its
// backup and an erase, oldest first.
struct HistoryEntry {
  const char* operation;
  const char* result;
};
inline constexpr HistoryEntry kHistoryOfWritesAndBackups[] = {
    {"download", "ok"},
    {"backup", "ok"},
    {"update", "ok"},
    {"backup", "ok"},
    {"update", "device-write-failed"},
    {"erase", "ok"},
};

}  // namespace cli_test

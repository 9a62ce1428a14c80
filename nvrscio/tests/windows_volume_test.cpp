// The Windows platform's drive and volume requests, in order, against a recording stand-in
// for the system: which volumes the lock takes, what it gives back, and how a request
// reaches an adapter that needs aligned buffers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "nvr/library.h"
#include "windows/spti.h"
#include "windows/win32.h"
#include "windows/windows_platform.h"

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Handles are plain numbers from 0x1000 up: drive n is n, volume i is 100 + i, and the volume
// search is 999. Drive numbers must stay below 100 to keep the ranges apart.
HANDLE FakeHandle(int n) {
  return reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(0x1000 + n));
}

// Answers the platform's system calls from the drives and volumes a test has added, and logs each
// call as a verb and a name before deciding the answer, so refused requests appear in the log too.
// CreateFile ties a name to each handle it gives out, and the later calls look that name up.
class RecordingSystem final : public nvr::spti::SystemCalls {
 public:
  // The three switches make one step fail: opening, locking or unlocking. They can be changed
  // through VolumeNamed between calls, since they are read anew on each request.
  struct Volume {
    std::string name;  // as FindFirstVolume gives it: "\\?\Volume{a}\"
    std::vector<DWORD> disks;
    bool opens = true;
    bool locks = true;
    bool unlocks = true;
  };

  // Physical drive `n` is disk `n`, its adapter needing `mask` of buffer addresses.
  void AddDrive(int n, DWORD mask = 0) { masks_[n] = mask; }
  // The order of adding matters: the first volume is known as "a" in the log and gets handle 100,
  // the second is "b", and so on. Names built with VolumeName should follow the same order,
  // because VolumeOf finds a volume by its position.
  void AddVolume(Volume volume) { volumes_.push_back(std::move(volume)); }
  Volume& VolumeNamed(const std::string& letter) {
    for (Volume& v : volumes_) {
      if (v.name == VolumeName(letter)) return v;
    }
    // A letter that was never added is a mistake in the test itself, so it ends the test instead
    // of returning something usable.
    throw std::logic_error("no volume " + letter);
  }
  static std::string VolumeName(const std::string& letter) {
    return "\\\\?\\Volume{" + letter + "}\\";
  }

  std::vector<std::string> log;
  // The buffer address each pass-through request carried, and the bytes it carried out.
  std::vector<const void*> buffers;
  std::vector<std::vector<std::uint8_t>> sent;

  // Only the path decides the answer; access, sharing and flags are ignored. A path that matches
  // no added drive or volume fails as a missing device would.
  HANDLE CreateFile(const char* path, DWORD, DWORD, DWORD) override {
    const std::string p = path;
    log.push_back("open " + p);
    for (const auto& [n, mask] : masks_) {
      if (p == "\\\\.\\Physicaldrive" + std::to_string(n))
        return Named(FakeHandle(n), "drive" + std::to_string(n));
    }
    for (std::size_t i = 0; i < volumes_.size(); ++i) {
      const std::string& name = volumes_[i].name;
      // On Windows the name with its trailing backslash means the root directory of the volume,
      // and without it the volume device, which is what the lock needs.
      if (p == name.substr(0, name.size() - 1)) {  // without the trailing backslash
        if (!volumes_[i].opens) return INVALID_HANDLE_VALUE;
        return Named(FakeHandle(100 + static_cast<int>(i)), Letter(i));
      }
    }
    return INVALID_HANDLE_VALUE;
  }

  BOOL DeviceIoControl(HANDLE handle, DWORD code, void* in, DWORD, void* out, DWORD outSize,
                       DWORD* returned) override {
    // Throws for a handle that CreateFile never gave out, so a request on a wrong handle cannot
    // pass unnoticed.
    const std::string who = names_.at(handle);
    *returned = 0;
    switch (code) {
      case IOCTL_STORAGE_QUERY_PROPERTY: {
        log.push_back("adapter " + who);
        const auto* query = static_cast<const STORAGE_PROPERTY_QUERY*>(in);
        if (query->PropertyId != StorageAdapterProperty) return FALSE;
        STORAGE_ADAPTER_DESCRIPTOR adapter{};
        adapter.Size = sizeof adapter;
        // Works for drive handles only: DiskOf turns 0x1001 back into 1, while a volume's handle
        // gives a number with no mask and throws.
        adapter.AlignmentMask = masks_.at(DiskOf(handle));
        std::memcpy(out, &adapter, std::min<std::size_t>(outSize, sizeof adapter));
        *returned = std::min<DWORD>(outSize, sizeof adapter);
        return TRUE;
      }
      case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
        log.push_back("number " + who);
        STORAGE_DEVICE_NUMBER number{};
        number.DeviceType = FILE_DEVICE_DISK;
        number.DeviceNumber = static_cast<DWORD>(DiskOf(handle));
        number.PartitionNumber = 0;
        std::memcpy(out, &number, sizeof number);
        *returned = sizeof number;
        return TRUE;
      }
      case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
        log.push_back("extents " + who);
        const Volume& v = volumes_.at(static_cast<std::size_t>(who[0] - 'a'));
        // The structure declares one extent, but its real size depends on the count. Volume c, on
        // two disks, needs room for one DISK_EXTENT more than the declared structure has, and a
        // smaller output buffer is refused.
        const DWORD size = static_cast<DWORD>(offsetof(VOLUME_DISK_EXTENTS, Extents) +
                                              v.disks.size() * sizeof(DISK_EXTENT));
        if (outSize < size) return FALSE;
        auto* extents = static_cast<VOLUME_DISK_EXTENTS*>(out);
        extents->NumberOfDiskExtents = static_cast<DWORD>(v.disks.size());
        for (std::size_t i = 0; i < v.disks.size(); ++i) {
          // Only the disk number is filled in; the offset and length of the extent are left as
          // they were in the caller's buffer.
          extents->Extents[i].DiskNumber = v.disks[i];
        }
        *returned = size;
        return TRUE;
      }
      case FSCTL_LOCK_VOLUME:
        log.push_back("lock " + who);
        return VolumeOf(who).locks;
      case FSCTL_DISMOUNT_VOLUME:
        log.push_back("dismount " + who);
        return TRUE;
      case FSCTL_UNLOCK_VOLUME:
        log.push_back("unlock " + who);
        return VolumeOf(who).unlocks;
      case IOCTL_SCSI_PASS_THROUGH_DIRECT: {
        log.push_back("pass-through " + who);
        // Takes the record from the output buffer, which therefore has to hold the complete
        // request already when the call is made.
        auto* record = static_cast<nvr::spti::DirectRequest*>(out);
        SCSI_PASS_THROUGH_DIRECT& header = record->header;
        buffers.push_back(header.DataBuffer);
        auto* data = static_cast<std::uint8_t*>(header.DataBuffer);
        // A read gets the pattern 0xA0, 0xA1 and so on, written to the address in the record; for
        // any other direction the bytes found there are kept in sent. Tests can thus follow the
        // data both ways through a substitute buffer.
        if (header.DataIn == SCSI_IOCTL_DATA_IN) {
          for (DWORD i = 0; i < header.DataTransferLength; ++i) {
            data[i] = static_cast<std::uint8_t>(0xA0 + i);
          }
        } else {
          sent.emplace_back(data, data + header.DataTransferLength);
        }
        header.ScsiStatus = 0;
        return TRUE;
      }
      default:
        log.push_back("other " + who);
        return FALSE;
    }
  }

  HANDLE FindFirstVolume(char* name, DWORD size) override {
    log.push_back("find-first");
    // There is a single position for all searches, so each new search starts over and two cannot
    // run side by side.
    next_ = 0;
    // With no volumes the search fails at once and there is no handle to close, so no "find-close"
    // may follow. The handle 999 gets no name, which means passing it to CloseHandle instead of
    // FindVolumeClose would throw.
    return NextName(name, size) ? FakeHandle(999) : INVALID_HANDLE_VALUE;
  }
  BOOL FindNextVolume(HANDLE, char* name, DWORD size) override {
    log.push_back("find-next");
    return NextName(name, size);
  }
  BOOL FindVolumeClose(HANDLE) override {
    log.push_back("find-close");
    return TRUE;
  }
  BOOL CloseHandle(HANDLE handle) override {
    log.push_back("close " + names_.at(handle));
    return TRUE;
  }

 private:
  HANDLE Named(HANDLE handle, const std::string& name) {
    names_[handle] = name;
    return handle;
  }
  static std::string Letter(std::size_t i) { return std::string(1, static_cast<char>('a' + i)); }
  static int DiskOf(HANDLE handle) {
    return static_cast<int>(reinterpret_cast<std::intptr_t>(handle) - 0x1000);
  }
  Volume& VolumeOf(const std::string& letter) {
    return volumes_.at(static_cast<std::size_t>(letter[0] - 'a'));
  }
  BOOL NextName(char* name, DWORD size) {
    if (next_ >= volumes_.size()) return FALSE;
    const std::string& v = volumes_[next_++].name;
    if (v.size() + 1 > size) return FALSE;
    std::memcpy(name, v.c_str(), v.size() + 1);
    return TRUE;
  }

  std::map<int, DWORD> masks_;
  std::vector<Volume> volumes_;
  std::map<HANDLE, std::string> names_;
  std::size_t next_ = 0;
};

class WindowsVolumes : public ::testing::Test {
 protected:
  WindowsVolumes() {
    system_.AddDrive(1);
    // a: a partition of disk 1; b: of disk 0; c: spans disks 0 and 1; d: no medium.
    system_.AddVolume({RecordingSystem::VolumeName("a"), {1}});
    system_.AddVolume({RecordingSystem::VolumeName("b"), {0}});
    system_.AddVolume({RecordingSystem::VolumeName("c"), {0, 1}});
    // The third value is opens, so this volume lies on disk 1 but cannot be opened.
    system_.AddVolume({RecordingSystem::VolumeName("d"), {1}, false});
  }

  // Opening also asks for the adapter's alignment, as the log shows. Both entries are cleared
  // afterwards, so each test sees only the requests it causes itself.
  nvr::Handle OpenDrive1() {
    const nvr::Handle drive = platform_.OpenDrive(1);
    EXPECT_EQ(reinterpret_cast<HANDLE>(drive), FakeHandle(1));
    EXPECT_THAT(system_.log, ElementsAre("open \\\\.\\Physicaldrive1", "adapter drive1"));
    system_.log.clear();
    return drive;
  }

  // Declared before platform_, which is given its address: members are destroyed in reverse order,
  // so the system outlives the platform that calls it.
  RecordingSystem system_;
  nvr::spti::WindowsPlatform platform_{&system_};
};

TEST_F(WindowsVolumes, LockTakesEveryVolumeOnTheDiskThroughAHandleOfItsOwn) {
  const nvr::Handle drive = OpenDrive1();
  // The drive's device number, 1, is compared with the extents of each volume. Volume a matches
  // and stays open, b is only on disk 0 and is closed, c matches through its second extent, and d
  // fails to open and is passed over without failing the lock.
  ASSERT_TRUE(platform_.LockVolume(drive));
  EXPECT_THAT(system_.log,
              ElementsAre("number drive1", "find-first", "open \\\\?\\Volume{a}", "extents a",
                          "lock a", "find-next", "open \\\\?\\Volume{b}", "extents b", "close b",
                          "find-next", "open \\\\?\\Volume{c}", "extents c", "lock c", "find-next",
                          "open \\\\?\\Volume{d}", "find-next", "find-close"));
  system_.log.clear();

  // Locked is locked: no second round of requests.
  EXPECT_TRUE(platform_.LockVolume(drive));
  EXPECT_THAT(system_.log, IsEmpty());

  // Dismounting goes in the order of locking and keeps the handles open, as the locks live on
  // them.
  platform_.DismountVolume(drive);
  EXPECT_THAT(system_.log, ElementsAre("dismount a", "dismount c"));
  system_.log.clear();

  // Volumes are given back in reverse order, each unlocked before its handle is closed. A second
  // call finds nothing held and still reports success.
  ASSERT_TRUE(platform_.UnlockVolume(drive));
  EXPECT_THAT(system_.log, ElementsAre("unlock c", "close c", "unlock a", "close a"));
  system_.log.clear();
  EXPECT_TRUE(platform_.UnlockVolume(drive));
  EXPECT_THAT(system_.log, IsEmpty());
}

TEST_F(WindowsVolumes, AVolumeThatRefusesTheLockGivesTheOthersBack) {
  // By the time c refuses, a is already locked. The expected log closes c without unlocking it,
  // ends the search before reaching d, and then unlocks and closes a, so a failed lock holds
  // nothing.
  system_.VolumeNamed("c").locks = false;
  const nvr::Handle drive = OpenDrive1();
  EXPECT_FALSE(platform_.LockVolume(drive));
  EXPECT_THAT(system_.log,
              ElementsAre("number drive1", "find-first", "open \\\\?\\Volume{a}", "extents a",
                          "lock a", "find-next", "open \\\\?\\Volume{b}", "extents b", "close b",
                          "find-next", "open \\\\?\\Volume{c}", "extents c", "lock c", "close c",
                          "find-close", "unlock a", "close a"));
  system_.log.clear();
  EXPECT_TRUE(platform_.UnlockVolume(drive));  // nothing held
  EXPECT_THAT(system_.log, IsEmpty());
}

TEST_F(WindowsVolumes, AVolumeThatRefusesTheUnlockStaysLockedAndIsAskedAgain) {
  // Volume c is given back although a refuses. The handle of a must stay open, since it carries
  // the lock and the next attempt needs it; that is why the first log has no "close a" and the
  // second asks a alone.
  system_.VolumeNamed("a").unlocks = false;
  const nvr::Handle drive = OpenDrive1();
  ASSERT_TRUE(platform_.LockVolume(drive));
  system_.log.clear();
  EXPECT_FALSE(platform_.UnlockVolume(drive));
  EXPECT_THAT(system_.log, ElementsAre("unlock c", "close c", "unlock a"));
  system_.log.clear();
  system_.VolumeNamed("a").unlocks = true;
  EXPECT_TRUE(platform_.UnlockVolume(drive));
  EXPECT_THAT(system_.log, ElementsAre("unlock a", "close a"));
}

TEST_F(WindowsVolumes, ADiskWithoutVolumesLocksWithNothingToHold) {
  RecordingSystem bare;
  bare.AddDrive(2);
  nvr::spti::WindowsPlatform platform(&bare);
  const nvr::Handle drive = platform.OpenDrive(2);
  bare.log.clear();
  EXPECT_TRUE(platform.LockVolume(drive));
  // The search finds no first volume, and that counts as a lock with an empty list, not as a
  // failure. The dismount and unlock that follow send no requests.
  EXPECT_THAT(bare.log, ElementsAre("number drive2", "find-first"));
  bare.log.clear();
  platform.DismountVolume(drive);
  EXPECT_TRUE(platform.UnlockVolume(drive));
  EXPECT_THAT(bare.log, IsEmpty());
}

TEST_F(WindowsVolumes, ClosingTheDriveGivesItsVolumesBack) {
  const nvr::Handle drive = OpenDrive1();
  ASSERT_TRUE(platform_.LockVolume(drive));
  system_.log.clear();
  // No unlock was asked for, so closing has to do it: the volumes go first, and the drive's own
  // handle is closed last.
  platform_.CloseHandle(drive);
  EXPECT_THAT(system_.log,
              ElementsAre("unlock c", "close c", "unlock a", "close a", "close drive1"));
}

// The requests among `log` that take or give back volumes and drives, in order.
std::vector<std::string> VolumeRequests(const std::vector<std::string>& log) {
  std::vector<std::string> kept;
  for (const std::string& entry : log) {
    for (const char* kind : {"lock ", "dismount ", "unlock ", "close "}) {
      // rfind with position 0 matches only at the start of the entry. "unlock a" therefore does
      // not count as "lock ", and no entry is kept twice.
      if (entry.rfind(kind, 0) == 0) kept.push_back(entry);
    }
  }
  return kept;
}

TEST_F(WindowsVolumes, TheLibraryHoldsTheVolumesOfALockedSlotUntilItIsFreed) {
  nvr::AttachBackend(platform_);
  ASSERT_EQ(NvrScScan(nullptr, "nvrscio-volume-test"), 1);  // drive 1 alone opens
  system_.log.clear();
  EXPECT_EQ(NvrScLock(0), 1);
  EXPECT_EQ(NvrScLock(0), 1);  // once locked, no second round
  // One NvrScLock call both locks and dismounts, and the first dismount comes only after all locks
  // are held. The close of b is the volume on another disk being let go.
  EXPECT_THAT(VolumeRequests(system_.log),
              ElementsAre("lock a", "close b", "lock c", "dismount a", "dismount c"));
  system_.log.clear();
  // The slot is still locked here, so freeing it must release the volumes before it closes the
  // drive.
  EXPECT_EQ(NvrScFree(), 1);
  EXPECT_THAT(VolumeRequests(system_.log),
              ElementsAre("unlock c", "close c", "unlock a", "close a", "close drive1"));
  // The library's state is global and would outlast this fixture, so the platform is detached and
  // the slots are reset before platform_ is destroyed.
  nvr::DetachBackend();
  nvr::ResetLibraryState();
}

TEST(WindowsAlignment, ARequestReachesTheAdapterOnlyFromABufferItCanTake) {
  struct Case {
    const char* what;
    DWORD mask;
    std::size_t offset;  // of the caller's buffer from a page boundary
    bool bounced;
  };
  // The mask is the alignment less one, and a buffer fits when its address has none of the mask's
  // bits set. Offset 2 with mask 3 leaves 2, so it is bounced; offset 4 leaves 0 with mask 3 but 4
  // with mask 511; mask 0 accepts even offset 1.
  const Case cases[] = {
      {"4-byte adapter, 2-byte aligned buffer", 3, 2, true},
      {"4-byte adapter, aligned buffer", 3, 4, false},
      {"512-byte adapter, 4-byte aligned buffer", 511, 4, true},
      {"any address", 0, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RecordingSystem system;
    system.AddDrive(1, c.mask);
    nvr::spti::WindowsPlatform platform(&system);
    const nvr::Handle drive = platform.OpenDrive(1);
    // Aligned to 4096, more than any mask in the table covers, so the low address bits of the
    // buffer are exactly the chosen offset.
    alignas(4096) static std::uint8_t page[2 * 4096];

    for (const std::uint8_t dataIn : {nvr::kDataIn, nvr::kDataOut}) {
      SCOPED_TRACE(static_cast<int>(dataIn));
      std::uint8_t* buffer = page + c.offset;
      // Written again for each direction, because the read that runs first leaves 0xA0 to 0xA5
      // here and the write expects to send 0x10 to 0x15.
      for (int i = 0; i < 6; ++i) buffer[i] = static_cast<std::uint8_t>(0x10 + i);
      nvr::PassThroughRequest request{};
      request.CdbLength = 10;
      request.SenseInfoLength = nvr::kSenseInfoLength;
      request.DataIn = dataIn;
      request.DataTransferLength = 6;
      request.TimeOutValue = nvr::kTimeOutSeconds;
      request.DataBuffer = buffer;
      system.buffers.clear();
      system.sent.clear();
      ASSERT_EQ(platform.PassThrough(drive, request), nvr::PassThroughOutcome::kCompleted);
      ASSERT_EQ(system.buffers.size(), 1u);
      const auto address = reinterpret_cast<std::uintptr_t>(system.buffers[0]);
      EXPECT_EQ(address & c.mask, 0u);
      // A fitting buffer must go through unchanged, so an unneeded copy fails this check just as a
      // missing one does.
      EXPECT_EQ(system.buffers[0] != buffer, c.bounced);
      // For a bounced read the system filled the other buffer, so these bytes prove the copy back
      // to the caller. For a bounced write, the bytes in sent prove the copy was made before the
      // request went out.
      if (dataIn == nvr::kDataIn) {
        EXPECT_THAT(std::vector<std::uint8_t>(buffer, buffer + 6),
                    ElementsAre(0xA0, 0xA1, 0xA2, 0xA3, 0xA4, 0xA5));
      } else {
        ASSERT_EQ(system.sent.size(), 1u);
        EXPECT_THAT(system.sent[0], ElementsAre(0x10, 0x11, 0x12, 0x13, 0x14, 0x15));
      }
      EXPECT_EQ(request.DataBuffer, buffer);  // the caller's request is the caller's
    }
    platform.CloseHandle(drive);
  }
}

}  // namespace

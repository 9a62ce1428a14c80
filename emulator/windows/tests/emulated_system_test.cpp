// What qor-emu.exe answers to a program's drive and volume calls, with the real device
// model behind it.
#include <gtest/gtest.h>

#include <memory>

#include "emulated_system.h"

namespace emulator {
namespace {

using pipe::Op;
using pipe::Reply;
using pipe::Request;
namespace win_error = pipe::win_error;

// What a test asks of one emulated disk. Make turns each entry into an EmulatedDisk with its own
// QorDevice behind it, so entry i is devices_[i] whatever its sg. The tests then speak to the
// system through Call and its wrappers, and look into devices_ to see what really reached the
// hardware model. Fields that a test leaves out keep these defaults: one idle volume, no alignment
// demand and an address query that works.
struct DiskSettings {
  int sg = 0;
  int volumes = 1;
  bool lastVolumeBusy = false;
  // The bits that must be clear in a buffer's address: 0 takes every address, 0x1FF only multiples
  // of 512.
  std::uint32_t alignmentMask = 0;
  bool addressFails = false;
};

class EmulatedSystemTest : public ::testing::Test {
 protected:
  // Appends to devices_ but replaces system_, so a test that calls it again has to clear devices_
  // first if devices_[0] is to be the new device.
  void Make(const std::vector<DiskSettings>& settings) {
    std::vector<EmulatedDisk> disks;
    for (std::size_t i = 0; i < settings.size(); ++i) {
      QorDeviceConfig config;
      config.programmingTime = std::chrono::milliseconds(0);
      devices_.push_back(std::make_unique<QorDevice>(config, clock_));
      EmulatedDisk disk;
      // The disk only borrows the device. devices_ holds unique_ptrs, so the pointer stays good
      // when the vector grows for the next disk.
      disk.device = devices_.back().get();
      // Drive numbers follow sg, gaps included: sg 4 becomes PhysicalDrive5 even when it is the
      // second disk.
      disk.driveNumber = settings[i].sg + 1;
      // The target, by contrast, follows the position in settings: the first disk is target 2, the
      // second target 3.
      disk.address = {1, 0, static_cast<std::uint8_t>(i + 2), 0};
      disk.addressFails = settings[i].addressFails;
      disk.volumes = settings[i].volumes;
      disk.lastVolumeBusy = settings[i].lastVolumeBusy;
      disk.alignmentMask = settings[i].alignmentMask;
      disks.push_back(disk);
    }
    system_ = std::make_unique<EmulatedSystem>(std::move(disks));
  }

  // Drops the delay that Serve returns with the reply; a test that cares about time has to call
  // Serve itself.
  Reply Call(std::int64_t client, Request request) { return system_->Serve(client, request).reply; }
  Reply Open(std::int64_t client, const std::string& path) {
    Request r;
    r.op = Op::kOpen;
    r.path = path;
    return Call(client, r);
  }
  Reply On(std::int64_t client, Op op, std::uint32_t handle) {
    Request r;
    r.op = op;
    r.handle = handle;
    return Call(client, r);
  }
  Reply Volume(std::int64_t client, std::uint32_t handle, pipe::VolumeAction action) {
    Request r;
    r.op = Op::kVolumeControl;
    r.handle = handle;
    r.action = action;
    return Call(client, r);
  }
  // The volumes of drive `drive`, opened by `client`, by their disk extents.
  std::vector<std::uint32_t> OpenVolumesOf(std::int64_t client, std::uint32_t drive) {
    std::vector<std::uint32_t> handles;
    for (const std::string& name : system_->VolumeNames()) {
      // Windows volume names end in a backslash, and a path that keeps it means the root
      // directory, so it is cut off to open the volume itself.
      const Reply v = Open(client, name.substr(0, name.size() - 1));
      EXPECT_EQ(v.error, 0u) << name;
      const Reply extents = On(client, Op::kVolumeExtents, v.handle);
      EXPECT_EQ(extents.error, 0u);
      // VolumeNames also lists the system's own volume and those of other disks; only a volume
      // whose single extent lies on the wanted drive is kept.
      if (extents.extents.size() == 1 && extents.extents[0].diskNumber == drive) {
        handles.push_back(v.handle);
      }
    }
    // The handles keep the order of VolumeNames, so two clients asking for the same drive get the
    // same volume at the same index.
    return handles;
  }
  static Request Inquiry(std::uint32_t handle) {
    Request r;
    r.op = Op::kPassThrough;
    r.handle = handle;
    // Opcode 0x12 is INQUIRY, and byte 4 is its allocation length, the same 36 as transferLength
    // below.
    r.cdb = {0x12, 0, 0, 0, 36, 0};
    r.dataIn = pipe::kDataIn;
    r.transferLength = 36;
    r.timeoutSeconds = 120;
    r.senseLength = 24;
    return r;
  }

  // Members are destroyed in reverse order: system_ goes first, while the devices it points to
  // still exist, and the devices go before the clock they were given.
  ManualClock clock_;
  std::vector<std::unique_ptr<QorDevice>> devices_;
  std::unique_ptr<EmulatedSystem> system_;
};

TEST_F(EmulatedSystemTest, DriveKPlusOneIsTheDeviceAtSgKWithItsAddressAndNumber) {
  // sg 0 and 4 give drives 1 and 5, which leaves 0 and 2 as well-formed names with no disk behind
  // them.
  Make({{.sg = 0}, {.sg = 4, .addressFails = true}});
  const std::int64_t client = system_->Connect();
  for (const char* path :
       {"\\\\.\\PhysicalDrive0", "\\\\.\\PhysicalDrive2", "\\\\.\\PhysicalDrive01",
        "\\\\.\\PhysicalDrive", "\\\\.\\PhysicalDrive1x", "PhysicalDrive1"}) {
    EXPECT_EQ(Open(client, path).error, win_error::kFileNotFound) << path;
  }
  const Reply first = Open(client, "\\\\.\\physicaldrive1");
  ASSERT_EQ(first.error, 0u);
  const Reply address = On(client, Op::kScsiAddress, first.handle);
  EXPECT_EQ(address.error, 0u);
  EXPECT_EQ(address.portNumber, 1);
  EXPECT_EQ(address.targetId, 2);
  const Reply number = On(client, Op::kDeviceNumber, first.handle);
  EXPECT_EQ(number.deviceNumber, 1u);
  EXPECT_EQ(number.partitionNumber, 0u);

  const Reply fifth = Open(client, "\\\\?\\PhysicalDrive5");
  ASSERT_EQ(fifth.error, 0u);
  // A drive whose address query fails can still be opened, numbered and sent commands.
  EXPECT_EQ(On(client, Op::kScsiAddress, fifth.handle).error, win_error::kInvalidFunction);
  EXPECT_EQ(On(client, Op::kDeviceNumber, fifth.handle).deviceNumber, 5u);

  // The INQUIRY reaches the device at sg=4 and its answer comes back.
  const Reply inquiry = Call(client, Inquiry(fifth.handle));
  ASSERT_EQ(inquiry.error, 0u);
  ASSERT_EQ(inquiry.dataIn.size(), 36u);
  // Bytes 8 to 15 of the INQUIRY data are the vendor, padded with blanks to eight characters.
  EXPECT_EQ(std::string(inquiry.dataIn.begin() + 8, inquiry.dataIn.begin() + 16), "NAVIR   ");
  EXPECT_TRUE(devices_[0]->Commands().empty());
  // Exactly one command, so the open and the address and number queries were answered without
  // troubling the device.
  ASSERT_EQ(devices_[1]->Commands().size(), 1u);
  EXPECT_EQ(devices_[1]->Commands()[0].client, client);
}

TEST_F(EmulatedSystemTest, DataOutReachesTheDeviceAndSenseComesBackAsLongAsAsked) {
  Make({{}});
  const std::int64_t client = system_->Connect();
  const std::uint32_t drive = Open(client, "\\\\.\\PhysicalDrive1").handle;
  Request stage;
  stage.op = Op::kPassThrough;
  stage.handle = drive;
  // Opcode 0x3B is WRITE BUFFER: bytes 3 to 5 hold the offset, 00 10 00, and bytes 6 to 8 the
  // length, 00 00 04, both big-endian.
  stage.cdb = {0x3B, 0x04, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x04, 0x00};  // 4 bytes at 0x1000
  stage.dataIn = pipe::kDataOut;
  stage.transferLength = 4;
  stage.dataOut = {1, 2, 3, 4};
  stage.senseLength = 24;
  const Reply staged = Call(client, stage);
  ASSERT_EQ(staged.error, 0u);
  EXPECT_EQ(staged.scsiStatus, 0);
  EXPECT_EQ(staged.moved, 4u);
  EXPECT_TRUE(staged.dataIn.empty());
  ASSERT_EQ(devices_[0]->StagedRanges().size(), 1u);
  EXPECT_EQ(devices_[0]->StagedRanges()[0], (RomRange{0x1000, 4}));

  Request unknown = Inquiry(drive);
  unknown.cdb = {0xFF, 0, 0, 0, 0, 0};
  unknown.dataIn = pipe::kDataUnspecified;
  unknown.transferLength = 0;
  unknown.senseLength = 14;
  const Reply refused = Call(client, unknown);
  // The call succeeds although the device refuses the command: the refusal travels in the SCSI
  // status, 2 for CHECK CONDITION, and in the sense data.
  ASSERT_EQ(refused.error, 0u);
  EXPECT_EQ(refused.scsiStatus, 2);
  ASSERT_EQ(refused.sense.size(), 14u);  // of 18
  // In fixed-format sense, byte 2 holds the key, 5 for an illegal request, and byte 12 the
  // additional code, 0x20 for an unknown opcode.
  EXPECT_EQ(refused.sense[2], 0x05);
  EXPECT_EQ(refused.sense[12], 0x20);
  // With no data to move, an unspecified direction reaches the device as none.
  EXPECT_EQ(devices_[0]->Commands().back().direction, DataDirection::None);
}

TEST_F(EmulatedSystemTest, FaultsFailTheCallAsTheSystemWould) {
  struct Case {
    const char* what;
    Fault fault;
    std::uint32_t error;
  };
  const Case cases[] = {
      {"request", Fault::RequestFailed(), win_error::kGenFailure},
      {"host", Fault::HostFailure(), win_error::kIoDevice},
      {"gone", Fault::DeviceGone(), win_error::kDeviceNotConnected},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Make appends, so without this devices_[0] would still be the device of the previous case.
    devices_.clear();
    Make({{.volumes = 1}});
    // The fault hits the first INQUIRY only, which is why the second can show whether the drive
    // recovered.
    devices_[0]->InjectFault(FaultTrigger::Nth(CommandKind::kInquiry, 1), c.fault);
    const std::int64_t client = system_->Connect();
    const std::uint32_t drive = Open(client, "\\\\.\\PhysicalDrive1").handle;
    EXPECT_EQ(Call(client, Inquiry(drive)).error, c.error);
    const bool gone = c.fault.type == Fault::Type::kDeviceGone;
    // Unplugged, the drive and its volume are no more; else the next command goes through.
    EXPECT_EQ(Call(client, Inquiry(drive)).error, gone ? win_error::kDeviceNotConnected : 0u);
    // The old handle reports a device no longer connected, while a new open no longer finds the
    // name at all.
    EXPECT_EQ(Open(client, "\\\\.\\PhysicalDrive1").error, gone ? win_error::kFileNotFound : 0u);
    EXPECT_EQ(system_->VolumeNames().size(), gone ? 1u : 2u);  // the system's own stays
  }
}

TEST_F(EmulatedSystemTest, AVolumeLockIsHeldByItsHandleUntilUnlockedOrClosed) {
  Make({{.volumes = 2}, {.sg = 1, .volumes = 1}});
  const std::int64_t first = system_->Connect();
  const std::int64_t second = system_->Connect();
  const std::uint32_t drive = Open(first, "\\\\.\\PhysicalDrive1").handle;
  const std::vector<std::uint32_t> mine = OpenVolumesOf(first, 1);
  // The same two volumes in the same order, so theirs[0] and mine[0] are different handles to one
  // volume.
  const std::vector<std::uint32_t> theirs = OpenVolumesOf(second, 1);
  ASSERT_EQ(mine.size(), 2u);
  ASSERT_EQ(theirs.size(), 2u);
  EXPECT_EQ(OpenVolumesOf(first, 2).size(), 1u);

  ASSERT_TRUE(system_->Serve(first, Inquiry(drive)).reply.error == 0);
  EXPECT_FALSE(devices_[0]->Commands().back().volumeLocked);
  EXPECT_EQ(Volume(first, mine[0], pipe::VolumeAction::kLock).error, 0u);
  EXPECT_EQ(Volume(first, mine[0], pipe::VolumeAction::kDismount).error, 0u);
  Call(first, Inquiry(drive));
  // Locking one of the drive's two volumes is enough for the command to be marked as sent under a
  // lock.
  EXPECT_TRUE(devices_[0]->Commands().back().volumeLocked);

  EXPECT_EQ(Volume(second, theirs[0], pipe::VolumeAction::kLock).error, win_error::kAccessDenied);
  // The volume is locked, but not through this handle, so the unlock is refused and the first
  // client's lock stays.
  EXPECT_EQ(Volume(second, theirs[0], pipe::VolumeAction::kUnlock).error, win_error::kNotLocked);
  // Handles are the client's own.
  EXPECT_EQ(Volume(second, mine[0], pipe::VolumeAction::kUnlock).error, win_error::kInvalidHandle);
  EXPECT_EQ(On(second, Op::kClose, drive).error, win_error::kInvalidHandle);

  EXPECT_EQ(Volume(first, mine[0], pipe::VolumeAction::kUnlock).error, 0u);
  // Taken and deliberately not unlocked: the disconnect below has to release it before the first
  // client can lock the volume again.
  EXPECT_EQ(Volume(second, theirs[0], pipe::VolumeAction::kLock).error, 0u);
  // A client that ends gives its locks back.
  system_->Disconnect(second);
  EXPECT_EQ(Volume(first, mine[0], pipe::VolumeAction::kLock).error, 0u);
  EXPECT_EQ(On(first, Op::kClose, mine[0]).error, 0u);
  EXPECT_EQ(Volume(first, mine[1], pipe::VolumeAction::kLock).error, 0u);
}

TEST_F(EmulatedSystemTest, AVolumeInUseRefusesTheLock) {
  Make({{.volumes = 2, .lastVolumeBusy = true}});
  const std::int64_t client = system_->Connect();
  const std::vector<std::uint32_t> volumes = OpenVolumesOf(client, 1);
  ASSERT_EQ(volumes.size(), 2u);
  EXPECT_EQ(Volume(client, volumes[0], pipe::VolumeAction::kLock).error, 0u);
  // Only the last volume is busy; the lock on its neighbour has just succeeded, so the refusal is
  // per volume and not per drive.
  EXPECT_EQ(Volume(client, volumes[1], pipe::VolumeAction::kLock).error, win_error::kAccessDenied);
}

TEST_F(EmulatedSystemTest, TheAdapterRefusesBuffersItCannotTakeBeforeTheDeviceSeesThem) {
  Make({{.alignmentMask = 0x1FF}});
  const std::int64_t client = system_->Connect();
  const std::uint32_t drive = Open(client, "\\\\.\\PhysicalDrive1").handle;
  EXPECT_EQ(On(client, Op::kAdapter, drive).alignmentMask, 0x1FFu);
  Request inquiry = Inquiry(drive);
  // 0x10010 & 0x1FF leaves 0x10, so the buffer is misaligned; 0x10200 & 0x1FF is 0, so the next
  // address passes.
  inquiry.bufferAddress = 0x10010;
  EXPECT_EQ(Call(client, inquiry).error, win_error::kInvalidParameter);
  EXPECT_TRUE(devices_[0]->Commands().empty());
  inquiry.bufferAddress = 0x10200;
  EXPECT_EQ(Call(client, inquiry).error, 0u);
  EXPECT_EQ(devices_[0]->Commands().size(), 1u);
}

TEST_F(EmulatedSystemTest, ACommandSlowerThanItsTimeOutFailsWhenTheTimeIsUp) {
  Make({{}});
  // From makes every INQUIRY from the first on slow, so both calls below meet the same 2500 ms and
  // differ only in their time-out.
  devices_[0]->InjectFault(FaultTrigger::From(CommandKind::kInquiry, 1),
                           Fault::Slow(std::chrono::milliseconds(2500)));
  const std::int64_t client = system_->Connect();
  Request inquiry = Inquiry(Open(client, "\\\\.\\PhysicalDrive1").handle);
  inquiry.timeoutSeconds = 2;
  EmulatedSystem::Answer late = system_->Serve(client, inquiry);
  EXPECT_EQ(late.reply.error, win_error::kSemTimeout);
  // The delay is reported, not slept. It is the shorter of the two times: 2000 ms when the limit
  // of 2 s cuts in, 2500 ms when 3 s leaves the device room to finish.
  EXPECT_EQ(late.delay, std::chrono::milliseconds(2000));
  inquiry.timeoutSeconds = 3;
  late = system_->Serve(client, inquiry);
  EXPECT_EQ(late.reply.error, 0u);
  EXPECT_EQ(late.delay, std::chrono::milliseconds(2500));
}

TEST_F(EmulatedSystemTest, TheVolumeSearchListsEachPresentVolumeOnce) {
  Make({{.volumes = 2}, {.sg = 1, .volumes = 0}});
  const std::int64_t client = system_->Connect();
  Request first;
  first.op = Op::kFindFirstVolume;
  const Reply found = Call(client, first);
  ASSERT_EQ(found.error, 0u);
  std::vector<std::string> names = {found.name};
  for (;;) {
    const Reply next = On(client, Op::kFindNextVolume, found.handle);
    // Any error ends the loop, so a broken search cannot run forever, but only kNoMoreFiles passes
    // the test.
    if (next.error != 0) {
      EXPECT_EQ(next.error, win_error::kNoMoreFiles);
      break;
    }
    names.push_back(next.name);
  }
  EXPECT_EQ(names, system_->VolumeNames());
  EXPECT_EQ(names.size(), 3u);  // the system's and the first disk's two
  // A search's handle is no file handle, and no file handle is a search's.
  EXPECT_EQ(On(client, Op::kClose, found.handle).error, win_error::kInvalidHandle);
  const std::uint32_t drive = Open(client, "\\\\.\\PhysicalDrive1").handle;
  EXPECT_EQ(On(client, Op::kFindNextVolume, drive).error, win_error::kInvalidHandle);
  // Neither running out of names nor the refused kClose has ended the search: its handle stays
  // valid until this call.
  EXPECT_EQ(On(client, Op::kFindVolumeClose, found.handle).error, 0u);
  EXPECT_EQ(On(client, Op::kFindNextVolume, found.handle).error, win_error::kInvalidHandle);
}

}  // namespace
}  // namespace emulator

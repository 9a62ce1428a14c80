// The harness's --device and --fault texts.
#include <gtest/gtest.h>

#include "device_options.h"

namespace emulator {
namespace {

// One string sets every field checked below, so a key that overwrote another key's field would
// show up here as a wrong value.
TEST(DeviceOptions, SettingsReachTheDeviceConfig) {
  const DeviceOption o = ParseDeviceOption(
      "model=508,sg=4,address=1:2:3:4,base=0x80000,size=524288,bios=1.20@0x80000-0x8FFFF,"
      "cardif=absent,update=0,code=0x508,programming-ms=0,noisy-blocks=1,rom=/tmp/x.rom");
  EXPECT_EQ(o.config.model, QorModel::kQor508);
  EXPECT_EQ(o.sgIndex, 4);
  EXPECT_EQ(o.config.address.port, 1);
  EXPECT_EQ(o.config.address.path, 2);
  EXPECT_EQ(o.config.address.target, 3);
  EXPECT_EQ(o.config.address.lun, 4);
  // Numbers are taken in hex with 0x or in decimal: base=0x80000 and size=524288 come out as the
  // same value.
  EXPECT_EQ(o.config.romBase, 0x80000u);
  EXPECT_EQ(o.config.romSize, 0x80000u);
  // A version packs one digit to a byte, so 1.20 becomes 1 << 16 | 2 << 8 | 0. The range after the
  // @ fills start and end, and the end is kept as written, 0x8FFFF.
  EXPECT_EQ(o.config.bios.version, 0x00010200u);
  EXPECT_EQ(o.config.bios.start, 0x80000u);
  EXPECT_EQ(o.config.bios.end, 0x8FFFFu);
  // The word absent is stored as a version with all bits set.
  EXPECT_EQ(o.config.cardInterface.version, 0xFFFFFFFFu);
  // Just the update bit is masked out and tested, because flagWord may carry other flags; the
  // defaults below have this bit set.
  EXPECT_EQ(o.config.flagWord & kQorFlagUpdate, 0u);
  EXPECT_EQ(o.config.productCode, 0x508u);
  EXPECT_EQ(o.config.programmingTime.count(), 0);
  EXPECT_TRUE(o.config.noisyBlocks);
  EXPECT_EQ(o.romFile, "/tmp/x.rom");

  const DeviceOption defaults = ParseDeviceOption("");
  EXPECT_EQ(defaults.config.model, QorModel::kQor720kx);
  EXPECT_FALSE(defaults.sgIndex);
  EXPECT_NE(defaults.config.flagWord & kQorFlagUpdate, 0u);
  EXPECT_FALSE(defaults.config.noisyBlocks);
  EXPECT_FALSE(ParseDeviceOption("noisy-blocks=0").config.noisyBlocks);
  // no-address is a bare key that takes no value, and it can still be followed by further
  // settings.
  EXPECT_TRUE(ParseDeviceOption("no-address,magic=bad").config.addressQueryFails);
  EXPECT_EQ(ParseDeviceOption("magic=bad").config.infoMagic, 0u);

  // The disk as the Windows host presents it: one volume that takes the lock, no alignment.
  EXPECT_EQ(defaults.volumes, 1);
  EXPECT_FALSE(defaults.lastVolumeBusy);
  EXPECT_EQ(defaults.alignmentMask, 0u);
  const DeviceOption disk = ParseDeviceOption("volumes=3,volume-busy=1,alignment-mask=0x1FF");
  EXPECT_EQ(disk.volumes, 3);
  EXPECT_TRUE(disk.lastVolumeBusy);
  EXPECT_EQ(disk.alignmentMask, 0x1FFu);
  // Zero volumes is a legal count by itself; the refusals below include the same count combined
  // with volume-busy=1.
  EXPECT_EQ(ParseDeviceOption("volumes=0").volumes, 0);
}

TEST(DeviceOptions, BadTextIsRefusedWithAReason) {
  // Several entries sit just past a limit: 256 for a LUN, 65536 for a port, 0x100000000 for a
  // 32-bit size. Others break the form: an address with three parts, a range without an end, a
  // relative mount point, or a product tail that is not two characters. volumes=0,volume-busy=1
  // fails as a pair, since both values are accepted elsewhere in these tests.
  for (const char* text : {"model=720x",
                           "sg=-1",
                           "address=1:2:3",
                           "address=1:2:3:256",
                           "base=0x1g",
                           "bios=1.2",
                           "bios=1.00@5",
                           "update=2",
                           "noisy-blocks=yes",
                           "colour=red",
                           "rom=",
                           "model=508,model=720",
                           "size=0x100000000",
                           "volumes=9",
                           "volume-busy=2",
                           "volumes=0,volume-busy=1",
                           "alignment-mask=-1",
                           "holder=shared",
                           "mounted=",
                           "mounted=media/qor",
                           "mounted=/a b",
                           "address=65536:0:0:0",
                           "product-tail=X",
                           "product-tail=XYZ"}) {
    // An exception of another type fails the check too. The streamed text tells which entry was at
    // fault, and the loop carries on with the rest.
    EXPECT_THROW(ParseDeviceOption(text), std::invalid_argument) << text;
  }
}

// A size no device has is refused before anything is allocated, naming the setting.
TEST(DeviceOptions, RomSizesAreThoseOfADevice) {
  // The two accepted sizes are the ends of the range: 1 byte and 0x1000000, which is 16 MiB.
  EXPECT_EQ(ParseDeviceOption("size=0x1000000").config.romSize, 0x1000000u);
  EXPECT_EQ(ParseDeviceOption("size=1").config.romSize, 1u);
  // 0x99999999 still fits in 32 bits, so it has to be turned down by the size limit and not by
  // number parsing. 0x1000001 is one byte past the limit.
  for (const char* text : {"size=0x99999999", "size=0x1000001", "size=0"}) {
    // The exception is caught by hand because its message is examined, which EXPECT_THROW would
    // not allow.
    try {
      ParseDeviceOption(text);
      ADD_FAILURE() << text << " was taken";
    } catch (const std::invalid_argument& e) {
      // The message must quote the setting whole, key and value, such as size=0.
      EXPECT_NE(std::string(e.what()).find(text), std::string::npos) << e.what();
    }
  }
}

// What holds the disk on Linux: another program, or a mounted partition.
TEST(DeviceOptions, HoldersOfTheDisk) {
  const DeviceOption none = ParseDeviceOption("");
  EXPECT_FALSE(none.heldElsewhere);
  EXPECT_TRUE(none.mountPoint.empty());
  EXPECT_TRUE(ParseDeviceOption("holder=exclusive").heldElsewhere);
  EXPECT_FALSE(ParseDeviceOption("holder=none").heldElsewhere);
  EXPECT_EQ(ParseDeviceOption("mounted=/media/user/QOR").mountPoint, "/media/user/QOR");
}

// A host above 255 (the library's address query keeps one byte of it) and INQUIRY product
// bytes 30-31 of the device's own reach the device as given.
TEST(DeviceOptions, HostsAboveAByteAndInquiryProductTails) {
  // 300 does not fit in a byte, where it would become 44, so this shows that the config holds the
  // port in a wider field.
  const DeviceOption o = ParseDeviceOption("address=300:0:1:0,product-tail=XY");
  EXPECT_EQ(o.config.address.port, 300);
  // Locals are destroyed in reverse order, so the clock outlives the device built with it.
  SteadyClock clock;
  const QorDevice device(o.config, clock);
  // The product name is 16 characters, filling INQUIRY bytes 16 to 31, so the tail XY replaces the
  // last two of them.
  EXPECT_EQ(device.InquiryProductId(), "QOR-720KX     XY");
  EXPECT_EQ(device.ProductId(), "QOR-720KX       ");  // the information block's
}

// Without kind, at or from, a fault fires on the first command of any kind, once. at=2 moves that
// single shot to the second matching command, while from=1 makes the count kForever.
TEST(FaultOptions, TriggersAndTypes) {
  struct Case {
    const char* text;
    CommandKind kind;
    std::uint64_t first, count;
    Fault::Type type;
  };
  // Types with an argument after the colon, such as flip:5, are checked here for their type alone.
  const Case cases[] = {
      {"type=busy", CommandKind::kAny, 1, 1, Fault::Type::kCheckCondition},
      {"kind=rom-write,at=2,type=host", CommandKind::kRomWrite, 2, 1, Fault::Type::kHostFailure},
      {"kind=commit,from=1,type=request", CommandKind::kCommit, 1, FaultTrigger::kForever,
       Fault::Type::kRequestFailed},
      {"kind=status-read,type=status-bits:0x10000", CommandKind::kStatusRead, 1, 1,
       Fault::Type::kStatusFailureBits},
      {"kind=rom-read,type=flip:5", CommandKind::kRomRead, 1, 1, Fault::Type::kFlipByte},
      {"kind=inquiry,type=gone", CommandKind::kInquiry, 1, 1, Fault::Type::kDeviceGone},
      {"kind=info-read,type=short:64", CommandKind::kInfoRead, 1, 1, Fault::Type::kShortTransfer},
      {"kind=other,type=slow:50", CommandKind::kOther, 1, 1, Fault::Type::kSlow},
      {"type=status:08", CommandKind::kAny, 1, 1, Fault::Type::kStatusOnly},
      {"kind=commit,type=never-finish", CommandKind::kCommit, 1, 1, Fault::Type::kNeverFinish},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const FaultOption f = ParseFaultOption(c.text);
    EXPECT_EQ(f.trigger.kind, c.kind);
    EXPECT_EQ(f.trigger.first, c.first);
    EXPECT_EQ(f.trigger.count, c.count);
    EXPECT_EQ(f.fault.type, c.type);
  }
  // The three parts are sense key, ASC and ASCQ, with hex digits that need no 0x.
  const FaultOption check = ParseFaultOption("device=2,type=check:3/0C/02");
  EXPECT_EQ(check.device, 2u);
  EXPECT_EQ(check.fault.senseKey, 3);
  EXPECT_EQ(check.fault.asc, 0x0C);
  EXPECT_EQ(check.fault.ascq, 0x02);
  // A type is required, so a kind alone is refused. In 3/100/0 the middle part read as hex is 256,
  // too big for a byte, and at=0 fails because commands are counted from 1.
  for (const char* text : {"", "kind=rom-write", "type=check:3/0C", "type=check:3/100/0",
                           "type=explode", "at=0,type=busy", "kind=write,type=busy"}) {
    EXPECT_THROW(ParseFaultOption(text), std::invalid_argument) << text;
  }
}

// The form is one digit, a dot and two digits, with a byte for each digit: 9.87 gives 9 << 16 | 8
// << 8 | 7.
TEST(DeviceOptions, VersionsAreThreeDigits) {
  EXPECT_EQ(ParseVersion("1.00"), 0x00010000u);
  EXPECT_EQ(ParseVersion("9.87"), 0x00090807u);
  EXPECT_EQ(ParseVersion("absent"), 0xFFFFFFFFu);
  // 10.0 has three digits but the dot in the wrong place, and 1,00 has a comma for the dot.
  for (const char* text : {"1", "10.0", "1.0", "a.bc", "1,00", ""}) {
    EXPECT_THROW(ParseVersion(text), std::invalid_argument) << text;
  }
}

}  // namespace
}  // namespace emulator

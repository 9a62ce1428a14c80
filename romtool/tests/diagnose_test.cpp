// Why a search found no device, and what of a device's disk is mounted, on trees of /dev,
// /sys and the mount table made in a temporary directory, with the system's answers to
// open and access scripted where a test runs as root.
#include "diagnose.h"
#include "diagnose_system.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using diagnose::DiagnoseSystem;
using diagnose::MountedVolume;
using diagnose::NoDeviceCause;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;

TEST(DiagnoseWindows, AdministratorRightsOnlyWhenEveryDriveRefusedAccess) {
  constexpr unsigned long kOpened = 0, kNotFound = 2, kDenied = 5, kNotReady = 21;
  struct Case {
    const char* what;
    std::map<int, unsigned long> drives;  // the others do not exist
    NoDeviceCause cause;
  };
  const Case cases[] = {
      {"no drive", {}, NoDeviceCause::kNoDevice},
      {"every drive refuses", {{1, kDenied}, {2, kDenied}}, NoDeviceCause::kAdministratorRights},
      {"one opens", {{1, kDenied}, {2, kOpened}}, NoDeviceCause::kNoDevice},
      {"one is not ready", {{1, kDenied}, {4, kNotReady}}, NoDeviceCause::kNoDevice},
      {"drive 0 is never asked", {{0, kDenied}}, NoDeviceCause::kNoDevice},
      {"drive 31 is", {{31, kDenied}}, NoDeviceCause::kAdministratorRights},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DiagnoseSystem system;
    system.tryOpenDrive = [&c](int n) {
      const auto it = c.drives.find(n);
      return it == c.drives.end() ? kNotFound : it->second;
    };
    const diagnose::NoDeviceReason reason = diagnose::FindWhyNoDeviceOnWindows(system);
    EXPECT_EQ(reason.cause, c.cause);
    if (c.cause == NoDeviceCause::kAdministratorRights) {
      EXPECT_THAT(reason.message, HasSubstr("Administrator rights needed"));
    } else {
      EXPECT_EQ(reason.message, "");
    }
  }
}

#ifdef _WIN32
TEST(DiagnoseWindows, TheSystemItselfWithoutDisksGivesNoDevice) {
  // Where no drive 1 to 31 exists (as under wine), nothing is to blame.
  const diagnose::NoDeviceReason reason = diagnose::FindWhyNoDevice();
  EXPECT_EQ(reason.cause, NoDeviceCause::kNoDevice);
  EXPECT_EQ(reason.message, "");
}
#endif

// The Linux checks, on trees of /dev, /sys and the mount table.
#ifndef _WIN32

void Write(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

struct Partition {
  std::string name;    // "sdb1"
  std::string number;  // "8:17"
  std::vector<std::string> holders = {};
};

class DiagnoseTest : public ::testing::Test {
 protected:
  DiagnoseTest() {
    char pattern[] = "/tmp/diagnose-test-XXXXXX";
    root_ = ::mkdtemp(pattern);
    system_.devRoot = (root_ / "dev").string();
    system_.sysRoot = (root_ / "sys").string();
    system_.mountInfo = (root_ / "mountinfo").string();
    system_.lockDirectory = (root_ / "run/lock/nvrscio").string();
    system_.lockTable = (root_ / "locks").string();
    system_.fileSystems = (root_ / "filesystems").string();
    Write(root_ / "filesystems",
          "nodev\tsysfs\nnodev\tproc\n\text4\n\tvfat\n\tbtrfs\nnodev\tfuse\n\tfuseblk\n");
    fs::create_directories(root_ / "dev");
    fs::create_directories(root_ / "run/lock");
    Write(root_ / "mountinfo", "");
    system_.tryOpen = [this](const std::string& path, int flags) {
      opens_.push_back({path, flags});
      const auto it = openErrors_.find(path);
      return it == openErrors_.end() ? 0 : it->second;
    };
    system_.tryAccess = [this](const std::string& path, int) {
      const auto it = accessErrors_.find(path);
      return it == accessErrors_.end() ? 0 : it->second;
    };
  }
  ~DiagnoseTest() override { fs::remove_all(root_); }

  // A SCSI device at `address` with its generic node /dev/sgK, as sysfs links them, and
  // optionally its disk with partitions.
  std::string AddDevice(int k, const std::string& address, const std::string& vendor,
                        const std::string& model, const std::string& disk = "",
                        const std::string& diskNumber = "",
                        const std::vector<Partition>& partitions = {}) {
    const fs::path sys = root_ / "sys";
    const fs::path device = sys / "devices/platform/host0" / address;
    Write(device / "vendor", vendor + std::string(8 - vendor.size(), ' ') + "\n");
    Write(device / "model", model + std::string(16 - model.size(), ' ') + "\n");
    const std::string sg = "sg" + std::to_string(k);
    fs::create_directories(device / "scsi_generic" / sg);
    fs::create_directories(sys / "class/scsi_generic" / sg);
    fs::create_directory_symlink(device, sys / "class/scsi_generic" / sg / "device");
    fs::create_directories(sys / "bus/scsi/devices");
    fs::create_directory_symlink(device, sys / "bus/scsi/devices" / address);
    if (!disk.empty()) {
      Write(device / "block" / disk / "dev", diskNumber + "\n");
      for (const Partition& p : partitions) {
        Write(device / "block" / disk / p.name / "dev", p.number + "\n");
        Write(device / "block" / disk / p.name / "partition", "1\n");
        for (const std::string& holder : p.holders) {
          fs::create_directories(device / "block" / disk / p.name / "holders" / holder);
        }
      }
    }
    const std::string node = (root_ / "dev" / sg).string();
    Write(node, "");
    return node;
  }

  // A device-mapper volume built on a partition.
  void AddHolder(const std::string& name, const std::string& number) {
    Write(root_ / "sys/class/block" / name / "dev", number + "\n");
  }

  struct Open {
    std::string path;
    int flags;
  };
  fs::path root_;
  DiagnoseSystem system_;
  std::map<std::string, int> openErrors_, accessErrors_;
  std::vector<Open> opens_;
};

TEST_F(DiagnoseTest, FindsWhyTheSearchFoundNothing) {
  const std::string lockFile = "run/lock/nvrscio/mutexSptiIo%2FQOR-MTX%2FDevice0";
  struct Case {
    const char* what;
    std::map<std::string, int> openErrors;  // by node name
    std::vector<std::string> held;          // below the root, as the lock table holds them
    const char* lockTableLine;              // how: %s is the file's key
    NoDeviceCause cause;
    std::vector<std::string> nodes;
    std::string path;  // of a held lock, below the root
  };
  const char* kHolder = "1: FLOCK  ADVISORY  WRITE 4321 %s 0 EOF\n";
  const Case cases[] = {
      {"all opens", {}, {}, kHolder, NoDeviceCause::kNoDevice, {}, ""},
      {"a QOR node refuses the user",
       {{"sg1", EACCES}},
       {},
       kHolder,
       NoDeviceCause::kNodePermission,
       {"sg1"},
       ""},
      {"both QOR nodes refuse",
       {{"sg1", EACCES}, {"sg3", EPERM}},
       {},
       kHolder,
       NoDeviceCause::kNodePermission,
       {"sg1", "sg3"},
       ""},
      {"only the system disk's node refuses",
       {{"sg0", EACCES}},
       {},
       kHolder,
       NoDeviceCause::kNoDevice,
       {},
       ""},
      {"a QOR node is held by another program",
       {{"sg3", EBUSY}},
       {},
       kHolder,
       NoDeviceCause::kNodeBusy,
       {"sg3"},
       ""},
      {"a node that vanished meanwhile",
       {{"sg1", ENOENT}},
       {},
       kHolder,
       NoDeviceCause::kNoDevice,
       {},
       ""},
      {"a lock file held by another process",
       {},
       {lockFile},
       kHolder,
       NoDeviceCause::kLockHeld,
       {},
       lockFile},
      {"a QOR node's lock held", {}, {"dev/sg3"}, kHolder, NoDeviceCause::kLockHeld, {}, "dev/sg3"},
      {"the system disk's node's lock is none of ours",
       {},
       {"dev/sg0"},
       kHolder,
       NoDeviceCause::kNoDevice,
       {},
       ""},
      {"a process waiting for a lock holds none",
       {},
       {lockFile},
       "1: -> FLOCK  ADVISORY  WRITE 4321 %s 0 EOF\n",
       NoDeviceCause::kNoDevice,
       {},
       ""},
      {"a lock whose holder the table does not tell",
       {},
       {lockFile},
       "1: OFDLCK ADVISORY  WRITE -1 %s 0 EOF\n",
       NoDeviceCause::kLockHeld,
       {},
       lockFile},
      {"a refused node comes before a held lock",
       {{"sg1", EACCES}},
       {lockFile},
       kHolder,
       NoDeviceCause::kNodePermission,
       {"sg1"},
       ""},
      {"a held lock comes before a busy node",
       {{"sg1", EBUSY}},
       {lockFile},
       kHolder,
       NoDeviceCause::kLockHeld,
       {},
       lockFile},
  };
  AddDevice(0, "0:0:0:0", "ATA", "Samsung SSD 870");
  AddDevice(1, "1:0:0:0", "NAVIR", "QOR-720KX");
  AddDevice(3, "2:0:0:0", "NAVIR", "QOR-508");
  Write(root_ / lockFile, "");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string table = "2: POSIX  ADVISORY  WRITE 77 00:01:1 0 EOF\n";
    for (const std::string& file : c.held) {
      char line[256];
      std::snprintf(line, sizeof line, c.lockTableLine,
                    diagnose::detail::LockTableKey((root_ / file).string()).c_str());
      table += line;
    }
    Write(system_.lockTable, table);
    openErrors_.clear();
    opens_.clear();
    for (const auto& [node, error] : c.openErrors)
      openErrors_[system_.devRoot + "/" + node] = error;

    const diagnose::NoDeviceReason reason = diagnose::FindWhyNoDeviceOnLinux(system_);
    EXPECT_EQ(reason.cause, c.cause);
    std::vector<std::string> nodes;
    for (const std::string& node : c.nodes) nodes.push_back(system_.devRoot + "/" + node);
    EXPECT_EQ(reason.paths, nodes);
    switch (c.cause) {
      case NoDeviceCause::kNoDevice:
        EXPECT_EQ(reason.path, "");
        EXPECT_EQ(reason.message, "");
        break;
      case NoDeviceCause::kNodePermission:
        EXPECT_EQ(reason.path, nodes.front());
        for (const std::string& node : nodes) EXPECT_THAT(reason.message, HasSubstr(node));
        EXPECT_THAT(reason.message, HasSubstr("70-navir-qor.rules"));
        EXPECT_THAT(reason.message, HasSubstr("permission denied"));
        break;
      case NoDeviceCause::kNodeBusy:
        EXPECT_EQ(reason.path, nodes.front());
        EXPECT_THAT(reason.message, HasSubstr(nodes.front()));
        break;
      case NoDeviceCause::kLockHeld:
        EXPECT_EQ(reason.path, (root_ / c.path).string());
        EXPECT_THAT(reason.message, HasSubstr(reason.path));
        if (std::string(c.lockTableLine).find(" 4321 ") != std::string::npos) {
          EXPECT_THAT(reason.message, HasSubstr("process 4321"));
          EXPECT_THAT(reason.message, HasSubstr("kill 4321"));
        } else {
          EXPECT_THAT(reason.message, Not(HasSubstr("kill")));
        }
        break;
      case NoDeviceCause::kNoGenericNode:
      case NoDeviceCause::kAdministratorRights:
        ADD_FAILURE() << "not a cause of these trees";
        break;
    }
    // Only the QOR devices' nodes are tried, as the library opens them: never waiting for
    // a holder.
    ASSERT_EQ(opens_.size(), 2u);
    EXPECT_EQ(opens_[0].path, system_.devRoot + "/sg1");
    EXPECT_EQ(opens_[1].path, system_.devRoot + "/sg3");
    for (const Open& open : opens_) {
      EXPECT_EQ(open.flags & O_ACCMODE, O_RDWR);
      EXPECT_NE(open.flags & O_NONBLOCK, 0);
    }
  }
}

TEST_F(DiagnoseTest, AHeldLockIsNotBlamedWithoutADevice) {
  AddDevice(0, "0:0:0:0", "ATA", "Samsung SSD 870");
  const fs::path lockFile = root_ / "run/lock/nvrscio/mutexSptiIo%2FQOR-MTX%2FDevice0";
  Write(lockFile, "");
  Write(system_.lockTable, "1: FLOCK  ADVISORY  WRITE 4321 " +
                               diagnose::detail::LockTableKey(lockFile.string()) + " 0 EOF\n");
  EXPECT_EQ(diagnose::FindWhyNoDeviceOnLinux(system_).cause, NoDeviceCause::kNoDevice);
  AddDevice(1, "1:0:0:0", "NAVIR", "QOR-508");
  EXPECT_EQ(diagnose::FindWhyNoDeviceOnLinux(system_).cause, NoDeviceCause::kLockHeld);
}

TEST(LockTable, ReadsGrantedLocksAndTheirHolders) {
  using diagnose::HeldLock;
  const std::string table =
      "1: FLOCK  ADVISORY  WRITE 1234 00:19:7713 0 EOF\n"
      "1: -> FLOCK  ADVISORY  WRITE 99 00:19:7713 0 EOF\n"
      "2: OFDLCK ADVISORY  READ  -1 fd:01:55 0 EOF\n"
      "3: POSIX  ADVISORY  WRITE 12 0008:0011:42 0 EOF\n"
      "4: FLOCK  ADVISORY  WRITE x12 00:19:1 0 EOF\n"
      "5: FLOCK  ADVISORY  WRITE 12 00:19 0 EOF\n"
      "garbage\n"
      "6: FLOCK  ADVISORY\n";
  EXPECT_EQ(diagnose::ParseLockTable(table),
            (std::vector<HeldLock>{{"00:19:7713", 1234}, {"fd:01:55", -1}, {"08:11:42", 12}}));
}

TEST_F(DiagnoseTest, ADeviceWithoutAGenericNodeNeedsTheSgDriver) {
  AddDevice(1, "1:0:0:0", "NAVIR", "QOR-720KX");
  EXPECT_EQ(diagnose::FindWhyNoDeviceOnLinux(system_).cause, NoDeviceCause::kNoDevice);
  // Without the sg driver: the SCSI device stays, its scsi_generic child and node go.
  fs::remove_all(root_ / "sys/devices/platform/host0/1:0:0:0/scsi_generic");
  fs::remove_all(root_ / "sys/class/scsi_generic");
  fs::remove(root_ / "dev/sg1");
  AddDevice(0, "0:0:0:0", "ATA", "Samsung SSD 870");
  fs::remove_all(root_ / "sys/devices/platform/host0/0:0:0:0/scsi_generic");
  const diagnose::NoDeviceReason reason = diagnose::FindWhyNoDeviceOnLinux(system_);
  EXPECT_EQ(reason.cause, NoDeviceCause::kNoGenericNode);
  EXPECT_EQ(reason.path, "1:0:0:0");
  EXPECT_THAT(reason.message, HasSubstr("modprobe sg"));
}

TEST_F(DiagnoseTest, TheSystemsOwnOpenSeesANodeClosedToTheUser) {
  if (::geteuid() == 0) GTEST_SKIP() << "root opens every file";
  system_.tryOpen = nullptr;
  system_.tryAccess = nullptr;
  const std::string node = AddDevice(1, "1:0:0:0", "NAVIR", "QOR-720KX");
  EXPECT_EQ(diagnose::FindWhyNoDeviceOnLinux(system_).cause, NoDeviceCause::kNoDevice);
  ASSERT_EQ(::chmod(node.c_str(), 0), 0);
  const diagnose::NoDeviceReason reason = diagnose::FindWhyNoDeviceOnLinux(system_);
  EXPECT_EQ(reason.cause, NoDeviceCause::kNodePermission);
  EXPECT_EQ(reason.path, node);
}

TEST_F(DiagnoseTest, MountPointsOfEveryPartitionOfTheDisk) {
  AddDevice(0, "0:0:0:0", "ATA", "Samsung SSD 870", "sda", "8:0", {{"sda1", "8:1"}});
  AddDevice(2, "3:0:0:0", "NAVIR", "QOR-720KX", "sdb", "8:16",
            {{"sdb1", "8:17"}, {"sdb2", "8:18", {"dm-0"}}, {"sdb3", "8:19"}});
  AddHolder("dm-0", "254:0");
  Write(root_ / "mountinfo",
        "22 1 8:1 / / rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
        "30 22 8:17 / /media/user/QOR\\040DATA rw,nosuid shared:5 - vfat /dev/sdb1 rw\n"
        "31 22 254:0 / /secure rw shared:6 - ext4 /dev/mapper/secret rw\n"
        "32 22 8:17 /photos /home/user/photos rw shared:5 - vfat /dev/sdb1 rw\n"
        "33 22 0:45 / /btrfs rw shared:7 - btrfs /dev/sdb3 rw\n"
        "34 22 8:160 / /other rw shared:8 - ext4 /dev/sdk rw\n"
        // Any user's FUSE file systems, named after the disk's partitions: not on the disk.
        "35 22 0:50 / /home/eve/fake rw,nosuid,nodev - fuse.sshfs /dev/sdb1 rw\n"
        "36 22 0:51 / /home/eve/\033]0;x rw,nosuid,nodev - fuse /dev/sdb3 rw\n"
        // A type the kernel does not list as kept on a block device.
        "37 22 0:52 / /unknown rw - somefs /dev/sdb3 rw\n");
  const std::vector<MountedVolume> expected = {{"/dev/sdb1", "/media/user/QOR DATA"},
                                               {"/dev/dm-0", "/secure"},
                                               {"/dev/sdb1", "/home/user/photos"},
                                               {"/dev/sdb3", "/btrfs"}};
  for (const std::string device : {"/dev/sg2", "sg2", "3:0:0:0"}) {
    SCOPED_TRACE(device);
    const diagnose::DiskMounts mounts = diagnose::MountPointsOf(device, system_);
    EXPECT_TRUE(mounts.diskFound);
    EXPECT_EQ(mounts.disk, "/dev/sdb");
    EXPECT_EQ(mounts.mounts, expected);
  }
  const diagnose::DiskMounts system = diagnose::MountPointsOf("/dev/sg0", system_);
  EXPECT_EQ(system.disk, "/dev/sda");
  EXPECT_THAT(system.mounts, ElementsAre(MountedVolume{"/dev/sda1", "/"}));
}

TEST_F(DiagnoseTest, AWholeDiskFileSystemAndAnUnmountedDisk) {
  AddDevice(1, "0:0:1:0", "NAVIR", "QOR-508", "sdc", "8:32");
  AddDevice(4, "0:0:4:0", "NAVIR", "QOR-720KX", "sdd", "8:48", {{"sdd1", "8:49"}});
  Write(root_ / "mountinfo", "40 1 8:32 / /mnt/qor rw - vfat /dev/sdc rw\n");
  const diagnose::DiskMounts whole = diagnose::MountPointsOf("0:0:1:0", system_);
  EXPECT_TRUE(whole.diskFound);
  EXPECT_THAT(whole.mounts, ElementsAre(MountedVolume{"/dev/sdc", "/mnt/qor"}));
  const diagnose::DiskMounts none = diagnose::MountPointsOf("/dev/sg4", system_);
  EXPECT_TRUE(none.diskFound);
  EXPECT_EQ(none.disk, "/dev/sdd");
  EXPECT_TRUE(none.mounts.empty());
}

TEST_F(DiagnoseTest, NoDiskBehindWhatIsNotAGenericNodeOrAddressOfOne) {
  AddDevice(1, "0:0:1:0", "NAVIR", "QOR-508");  // no disk
  Write(root_ / "mountinfo", "40 1 8:32 / /mnt/qor rw - vfat /dev/sdc rw\n");
  for (const std::string device :
       {"/dev/sg1", "0:0:1:0", "/dev/sg7", "9:9:9:9", "/dev/sdc", "sg", "0:0:1", "../sg1", ""}) {
    SCOPED_TRACE(device);
    const diagnose::DiskMounts mounts = diagnose::MountPointsOf(device, system_);
    EXPECT_FALSE(mounts.diskFound);
    EXPECT_EQ(mounts.disk, "");
    EXPECT_TRUE(mounts.mounts.empty());
  }
}

#endif  // _WIN32

}  // namespace

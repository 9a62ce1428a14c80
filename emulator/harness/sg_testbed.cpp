#include "sg_testbed.h"

#include <fcntl.h>
#include <grp.h>
#include <linux/fs.h>
#include <sched.h>
#include <scsi/sg.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <umockdev.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>
#include <tuple>

extern char** environ;

namespace emulator {

namespace {

constexpr int kSgVersion = 30536;  // what the sg driver of current kernels reports
constexpr unsigned char kDidNoConnect = 0x01;
constexpr unsigned char kDidTimeOut = 0x03;
constexpr unsigned char kDidError = 0x07;
// The shim's word on a block node: opened, or about to be closed (lock_directory_shim.c).
constexpr gulong kBlockOpened = 0x5170;
constexpr gulong kBlockClosing = 0x5171;
constexpr unsigned short kDriverSense = 0x08;

std::string Padded(const std::string& text, std::size_t width) {
  std::string s = text.substr(0, width);
  s.resize(width, ' ');
  return s;
}

// The sysfs records of one emulated disk: the SCSI device, its sg node and its disk.
std::string DeviceRecords(const SgDevice& d, std::size_t i) {
  const std::string hctl = std::to_string(d.host) + ":" + std::to_string(d.channel) + ":" +
                           std::to_string(d.id) + ":" + std::to_string(d.lun);
  const std::string host = "/devices/platform/qor-emu/host" + std::to_string(d.host);
  const std::string target = host + "/target" + std::to_string(d.host) + ":" +
                             std::to_string(d.channel) + ":" + std::to_string(d.id);
  const std::string device = target + "/" + hctl;
  const std::string sg = "sg" + std::to_string(d.sgIndex);
  const std::string disk = SgTestbed::BlockNodeName(i).substr(5);
  std::string s;
  s += "P: " + device + "\nE: DEVTYPE=scsi_device\nE: SUBSYSTEM=scsi\n";
  s += "A: vendor=" + Padded(d.vendor, 8) + "\nA: model=" + Padded(d.model, 16) +
       "\nA: rev=" + Padded(d.revision, 4) + "\nA: type=0\nA: scsi_level=6\n\n";
  s += "P: " + device + "/scsi_generic/" + sg + "\nN: " + sg + "\nE: DEVNAME=/dev/" + sg +
       "\nE: MAJOR=21\nE: MINOR=" + std::to_string(d.sgIndex) +
       "\nE: SUBSYSTEM=scsi_generic\nA: dev=21:" + std::to_string(d.sgIndex) +
       "\nL: device=../../../" + hctl + "\n\n";
  // As the sd driver numbers whole disks: sda to sdp on major 8, then sdq on major 65.
  const int major = i < 16 ? 8 : 65;
  const int minor = static_cast<int>(i % 16) * 16;
  const std::string number = std::to_string(major) + ":" + std::to_string(minor);
  const std::string limit = std::to_string(SgTestbed::kMaxTransferKb);
  s += "P: " + device + "/block/" + disk + "\nN: " + disk + "\nE: DEVNAME=/dev/" + disk +
       "\nE: DEVTYPE=disk\nE: MAJOR=" + std::to_string(major) +
       "\nE: MINOR=" + std::to_string(minor) + "\nE: SUBSYSTEM=block\nA: dev=" + number +
       "\nA: size=2048\nA: removable=1\nA: queue/max_hw_sectors_kb=" + limit +
       "\nA: queue/max_sectors_kb=" + limit + "\nA: queue/logical_block_size=512\n" +
       "L: device=../../../" + hctl + "\n\n";
  if (!d.mountPoint.empty()) {
    const std::string partition = disk + "1";
    s += "P: " + device + "/block/" + disk + "/" + partition + "\nN: " + partition +
         "\nE: DEVNAME=/dev/" + partition +
         "\nE: DEVTYPE=partition\nE: MAJOR=" + std::to_string(major) +
         "\nE: MINOR=" + std::to_string(minor + 1) +
         "\nE: SUBSYSTEM=block\nA: dev=" + std::to_string(major) + ":" + std::to_string(minor + 1) +
         "\nA: partition=1\nA: size=2000\n\n";
  }
  return s;
}

// The mount table line of device i's mounted partition.
std::string MountLine(const SgDevice& d, std::size_t i, int id) {
  const int major = i < 16 ? 8 : 65;
  const int minor = static_cast<int>(i % 16) * 16 + 1;
  return std::to_string(id) + " 1 " + std::to_string(major) + ":" + std::to_string(minor) + " / " +
         d.mountPoint + " rw,nosuid,nodev,relatime shared:" + std::to_string(id) + " - vfat " +
         SgTestbed::BlockNodeName(i) + "1 rw\n";
}

// Where the library keeps its named mutexes, and a run's private directory in its place.
constexpr const char* kLockDirectory = "/run/lock/nvrscio";

// The path of `program` as execve takes it: searched in PATH unless it names a path.
std::string ResolveProgram(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/local/bin:/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t end = dirs.find(':', start);
    const std::string dir = dirs.substr(start, end == std::string::npos ? end : end - start);
    // An empty entry is the current directory.
    const std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (end == std::string::npos) return program;
    start = end + 1;
  }
}

// What a client process needs to put itself into a mount namespace of its own, prepared
// before the fork: afterwards the child may only make system calls.
struct Isolation {
  std::string privateLocks;  // bound over kLockDirectory
  std::string uidMap, gidMap;
  bool root = false;
};

bool WriteProcFile(const char* path, const std::string& text) {
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

void WriteError(const char* text) {
  (void)!::write(STDERR_FILENO, text, std::strlen(text));
}

// In the forked child: the library's lock directory becomes the run's private one, in a
// mount namespace of the child's own (and, for a user who may not make one, inside a user
// namespace that maps the user to itself). Other runs and real devices' programs keep
// theirs. Only system calls here: the parent has threads.
bool IsolateLocks(const Isolation& isolation) {
  if (::unshare(CLONE_NEWNS) != 0) {
    if (isolation.root || ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return false;
    if (!WriteProcFile("/proc/self/setgroups", "deny") ||
        !WriteProcFile("/proc/self/uid_map", isolation.uidMap) ||
        !WriteProcFile("/proc/self/gid_map", isolation.gidMap)) {
      return false;
    }
  }
  // Private, so that the bind below reaches no other namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return false;
  return ::mount(isolation.privateLocks.c_str(), kLockDirectory, nullptr, MS_BIND, nullptr) == 0;
}

struct DataRef {
  UMockdevIoctlData* data = nullptr;
  ~DataRef() {
    if (data) umockdev_ioctl_data_unref(data);
  }
};

}  // namespace

struct SgTestbed::Impl {
  UMockdevTestbed* testbed = nullptr;
  UMockdevIoctlBase* handler = nullptr;
  std::string root;
  std::string privateLocks;  // this testbed's named mutexes
  std::vector<SgDevice> devices;
  std::map<std::string, int> deviceOfNode;            // "/dev/sgK" or "/dev/sdX" → device index
  std::map<const void*, std::int64_t> clientNumbers;  // connections, numbered from 1
  std::mutex modelMutex;                              // the targets are not thread-safe
  std::mutex lateMutex;
  std::vector<std::thread> lateCompletions;  // slow commands finish on their own thread
  // Under modelMutex: until when each device is still coming back from a reset, and how many
  // opens of its block node are open.
  std::vector<std::chrono::steady_clock::time_point> resetUntil;
  std::vector<int> blockOpens;
  std::string nodes;      // every emulated node, ':'-separated, for the shim
  std::string busyDisks;  // the block nodes whose exclusive open fails
  std::string mountInfo;  // the run's mount table
  std::string diskGroup;  // with real node modes: the nodes' group (root:GROUP 0660)

  ~Impl() {
    {
      std::lock_guard lock(lateMutex);
      for (auto& t : lateCompletions) t.join();
    }
    if (handler) g_object_unref(handler);
    if (testbed) g_object_unref(testbed);
    std::error_code ignored;
    if (!privateLocks.empty()) std::filesystem::remove_all(privateLocks, ignored);
  }

  // Whether someone holds the flock of device i's block node (the volume lock).
  bool VolumeLocked(std::size_t i) const {
    const std::string path = root + BlockNodeName(i);
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool free = ::flock(fd, LOCK_SH | LOCK_NB) == 0;
    ::close(fd);
    return !free;
  }

  void HandleSgIo(UMockdevIoctlClient* client, int device);
  // What the disk driver sends the device when its block node is opened or closed.
  void BlockOpenedOrClosing(UMockdevIoctlClient* client, int device, bool opened);
  static gboolean OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self);
};

void SgTestbed::Impl::HandleSgIo(UMockdevIoctlClient* client, int device) {
  GError* error = nullptr;
  DataRef header{umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0,
                                             sizeof(sg_io_hdr_t), &error)};
  if (!header.data) {
    g_clear_error(&error);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }
  auto* hdr = reinterpret_cast<sg_io_hdr_t*>(header.data->data);
  if (hdr->interface_id != 'S') {
    umockdev_ioctl_client_complete(client, -1, ENOSYS);
    return;
  }
  if (hdr->cmd_len < 6 || hdr->cmd_len > 16 || hdr->iovec_count != 0) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }
  // The block layer maps no request longer than the queue takes.
  if (device >= 0 && hdr->dxfer_len > kMaxTransferKb * 1024) {
    umockdev_ioctl_client_complete(client, -1, EINVAL);
    return;
  }
  DataRef cdb{
      umockdev_ioctl_data_resolve(header.data, offsetof(sg_io_hdr_t, cmdp), hdr->cmd_len, &error)};
  DataRef data;
  if (cdb.data && hdr->dxfer_len > 0 && hdr->dxferp) {
    data.data = umockdev_ioctl_data_resolve(header.data, offsetof(sg_io_hdr_t, dxferp),
                                            hdr->dxfer_len, &error);
  }
  if (!cdb.data || (hdr->dxfer_len > 0 && hdr->dxferp && !data.data)) {
    g_clear_error(&error);
    umockdev_ioctl_client_complete(client, -1, EFAULT);
    return;
  }

  ScsiResult result;
  // What the host's buffer held, given back when the answer never arrives.
  std::vector<std::uint8_t> original;
  std::chrono::milliseconds waitForReset{0};
  bool timedOut = false;
  if (device < 0) {
    result.transport = ScsiResult::Transport::kHostFailure;
  } else {
    ScsiCommand command;
    command.cdb = {cdb.data->data, static_cast<std::size_t>(cdb.data->data_len)};
    switch (hdr->dxfer_direction) {
      case SG_DXFER_FROM_DEV:
      case SG_DXFER_TO_FROM_DEV:
        command.direction = DataDirection::FromDevice;
        break;
      case SG_DXFER_TO_DEV:
        command.direction = DataDirection::ToDevice;
        break;
      case SG_DXFER_NONE:
        command.direction = DataDirection::None;
        break;
      default:
        command.direction = DataDirection::Unspecified;
        break;
    }
    if (data.data && command.direction != DataDirection::None) {
      command.data = {data.data->data, static_cast<std::size_t>(data.data->data_len)};
    }
    if (command.direction == DataDirection::FromDevice) {
      original.assign(command.data.begin(), command.data.end());
    }
    command.volumeLocked = VolumeLocked(static_cast<std::size_t>(device));
    std::lock_guard lock(modelMutex);
    command.client = clientNumbers.try_emplace(client, clientNumbers.size() + 1).first->second;
    // A device still coming back from a reset answers only when it is back.
    const auto now = std::chrono::steady_clock::now();
    if (resetUntil[device] > now) {
      waitForReset = std::chrono::ceil<std::chrono::milliseconds>(resetUntil[device] - now);
    }
    result = devices[device].target->Execute(command);
    result.latency += waitForReset;
    // An answer later than the request's time-out never arrives: the mid-layer aborts the
    // command at the time-out and resets the device, which is away for a while.
    if (hdr->timeout > 0 && result.transport != ScsiResult::Transport::kRequestFailed &&
        result.latency > std::chrono::milliseconds(hdr->timeout)) {
      result = ScsiResult{};
      result.transport = ScsiResult::Transport::kHostFailure;
      result.latency = std::chrono::milliseconds(hdr->timeout);
      resetUntil[device] = now + result.latency + kResetTime;
      if (!original.empty()) std::memcpy(data.data->data, original.data(), original.size());
      timedOut = true;
    }
  }

  if (result.transport == ScsiResult::Transport::kRequestFailed) {
    umockdev_ioctl_client_complete(client, -1, EIO);
    return;
  }
  hdr->status = 0;
  hdr->masked_status = 0;
  hdr->msg_status = 0;
  hdr->sb_len_wr = 0;
  hdr->host_status = 0;
  hdr->driver_status = 0;
  hdr->resid = 0;
  hdr->info = 0;
  hdr->duration = static_cast<unsigned>(result.latency.count());
  if (result.transport == ScsiResult::Transport::kHostFailure) {
    hdr->host_status = device < 0 ? kDidNoConnect : timedOut ? kDidTimeOut : kDidError;
    hdr->info = SG_INFO_CHECK;
    if (timedOut) hdr->resid = static_cast<int>(hdr->dxfer_len);
  } else {
    hdr->status = result.status;
    hdr->masked_status = static_cast<unsigned char>((result.status >> 1) & 0x7F);
    hdr->resid = static_cast<int>(std::min<std::uint32_t>(result.residual, hdr->dxfer_len));
    const unsigned senseLength = std::min<unsigned>(result.senseLength, hdr->mx_sb_len);
    if (senseLength > 0 && hdr->sbp) {
      DataRef sense{umockdev_ioctl_data_resolve(header.data, offsetof(sg_io_hdr_t, sbp),
                                                senseLength, &error)};
      if (sense.data) {
        std::memcpy(sense.data->data, result.sense.data(), senseLength);
        hdr->sb_len_wr = static_cast<unsigned char>(senseLength);
        hdr->driver_status = kDriverSense;
      }
      g_clear_error(&error);
    }
    if (hdr->status != 0 || hdr->sb_len_wr != 0) hdr->info = SG_INFO_CHECK;
  }

  if (result.latency.count() > 0) {
    // Never block umockdev's one worker thread: finish the command later.
    g_object_ref(client);
    std::lock_guard lock(lateMutex);
    lateCompletions.emplace_back([client, latency = result.latency] {
      std::this_thread::sleep_for(latency);
      umockdev_ioctl_client_complete(client, 0, 0);
      g_object_unref(client);
    });
    return;
  }
  umockdev_ioctl_client_complete(client, 0, 0);
}

void SgTestbed::Impl::BlockOpenedOrClosing(UMockdevIoctlClient* client, int device, bool opened) {
  if (device >= 0) {
    // sd checks the medium on every open and close, and keeps it in while the disk is open.
    static constexpr std::uint8_t kTestUnitReady[6] = {0x00, 0, 0, 0, 0, 0};
    static constexpr std::uint8_t kPrevent[6] = {0x1E, 0, 0, 0, 0x01, 0};
    static constexpr std::uint8_t kAllow[6] = {0x1E, 0, 0, 0, 0x00, 0};
    const bool locked = VolumeLocked(static_cast<std::size_t>(device));
    std::lock_guard lock(modelMutex);
    const auto send = [&](const std::uint8_t* cdb) {
      ScsiCommand command;
      command.cdb = {cdb, 6};
      command.volumeLocked = locked;
      command.client = clientNumbers.try_emplace(client, clientNumbers.size() + 1).first->second;
      devices[device].target->Execute(command);
    };
    int& opens = blockOpens[device];
    send(kTestUnitReady);
    if (opened && ++opens == 1) send(kPrevent);
    if (!opened && opens > 0 && --opens == 0) send(kAllow);
  }
  umockdev_ioctl_client_complete(client, 0, 0);
}

gboolean SgTestbed::Impl::OnIoctl(UMockdevIoctlBase*, UMockdevIoctlClient* client, gpointer self) {
  auto* impl = static_cast<Impl*>(self);
  const std::string node = umockdev_ioctl_client_get_devnode(client);
  const auto it = impl->deviceOfNode.find(node);
  const int device = it == impl->deviceOfNode.end() ? -1 : it->second;
  const bool isSg = node.rfind("/dev/sg", 0) == 0;
  const gulong request = umockdev_ioctl_client_get_request(client);
  GError* error = nullptr;

  if (isSg && request == SG_IO) {
    impl->HandleSgIo(client, device);
  } else if (isSg && request == SG_GET_SCSI_ID) {
    if (device < 0 || impl->devices[device].addressFails) {
      umockdev_ioctl_client_complete(client, -1, ENODEV);
      return TRUE;
    }
    DataRef id{umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0,
                                           sizeof(sg_scsi_id), &error)};
    if (!id.data) {
      g_clear_error(&error);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return TRUE;
    }
    sg_scsi_id scsiId{};
    const SgDevice& d = impl->devices[device];
    scsiId.host_no = d.host;
    scsiId.channel = d.channel;
    scsiId.scsi_id = d.id;
    scsiId.lun = d.lun;
    scsiId.scsi_type = 0;
    scsiId.h_cmd_per_lun = 1;
    scsiId.d_queue_depth = 1;
    std::memcpy(id.data->data, &scsiId, sizeof scsiId);
    umockdev_ioctl_client_complete(client, 0, 0);
  } else if (isSg && request == SG_GET_VERSION_NUM) {
    DataRef version{
        umockdev_ioctl_data_resolve(umockdev_ioctl_client_get_arg(client), 0, sizeof(int), &error)};
    if (!version.data) {
      g_clear_error(&error);
      umockdev_ioctl_client_complete(client, -1, EFAULT);
      return TRUE;
    }
    std::memcpy(version.data->data, &kSgVersion, sizeof kSgVersion);
    umockdev_ioctl_client_complete(client, 0, 0);
  } else if (!isSg && request == BLKFLSBUF) {
    umockdev_ioctl_client_complete(client, 0, 0);
  } else if (!isSg && (request == kBlockOpened || request == kBlockClosing)) {
    impl->BlockOpenedOrClosing(client, device, request == kBlockOpened);
  } else {
    umockdev_ioctl_client_complete(client, -1, ENOTTY);
  }
  return TRUE;
}

std::string SgTestbed::BlockNodeName(std::size_t i) {
  // sda ... sdz, then sdaa, sdab, ...
  std::string name = "/dev/sd";
  if (i >= 26) name += static_cast<char>('a' + i / 26 - 1);
  name += static_cast<char>('a' + i % 26);
  return name;
}

SgTestbed::SgTestbed(std::vector<SgDevice> devices, TestbedOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->devices = std::move(devices);
  if (impl_->devices.size() > static_cast<std::size_t>(kNodes)) {
    throw std::invalid_argument("at most " + std::to_string(kNodes) + " devices");
  }
  // umockdev's socket paths live under TMPDIR and must fit 108 bytes.
  ::setenv("TMPDIR", "/tmp", 1);
  // The named mutexes of this testbed's programs, apart from every other run's. Writable
  // by its owner only, as the system makes the library's own directory.
  char pattern[] = "/tmp/qor-emu-locks-XXXXXX";
  if (!::mkdtemp(pattern)) throw std::runtime_error("cannot make a directory for the mutexes");
  impl_->privateLocks = pattern;
  ::chmod(pattern, 0755);
  // The place it is bound to must exist; the library would make it just so.
  if (::mkdir(kLockDirectory, 0755) == 0) ::chmod(kLockDirectory, 0755);
  impl_->testbed = umockdev_testbed_new();
  gchar* root = umockdev_testbed_get_root_dir(impl_->testbed);
  impl_->root = root;
  g_free(root);

  std::string records;
  std::vector<bool> used(kNodes, false);
  std::set<std::tuple<int, int, int, int>> addresses;
  for (std::size_t i = 0; i < impl_->devices.size(); ++i) {
    const SgDevice& d = impl_->devices[i];
    if (d.sgIndex < 0 || d.sgIndex >= kNodes || used[d.sgIndex]) {
      throw std::invalid_argument("bad or repeated sg node number " + std::to_string(d.sgIndex));
    }
    used[d.sgIndex] = true;
    if (!addresses.insert({d.host, d.channel, d.id, d.lun}).second) {
      throw std::invalid_argument("two devices at one SCSI address");
    }
    records += DeviceRecords(d, i);
    impl_->deviceOfNode["/dev/sg" + std::to_string(d.sgIndex)] = static_cast<int>(i);
    impl_->deviceOfNode[BlockNodeName(i)] = static_cast<int>(i);
  }
  impl_->resetUntil.assign(impl_->devices.size(), {});
  impl_->blockOpens.assign(impl_->devices.size(), 0);
  GError* error = nullptr;
  if (!umockdev_testbed_add_from_string(impl_->testbed, records.c_str(), &error)) {
    const std::string message = error ? error->message : "unknown error";
    g_clear_error(&error);
    throw std::runtime_error("umockdev rejected the devices: " + message);
  }

  impl_->handler = umockdev_ioctl_base_new();
  g_signal_connect(impl_->handler, "handle-ioctl", G_CALLBACK(Impl::OnIoctl), impl_.get());
  // Only the devices' own nodes exist (the shim answers every other sg and sd node).
  std::vector<std::string> nodes;
  std::string mounts;
  for (std::size_t i = 0; i < impl_->devices.size(); ++i) {
    const SgDevice& d = impl_->devices[i];
    nodes.push_back("/dev/sg" + std::to_string(d.sgIndex));
    nodes.push_back(BlockNodeName(i));
    if (d.heldElsewhere || !d.mountPoint.empty()) {
      impl_->busyDisks.append(impl_->busyDisks.empty() ? "" : ":").append(BlockNodeName(i));
    }
    if (!d.mountPoint.empty()) mounts += MountLine(d, i, 100 + static_cast<int>(i));
  }
  for (const std::string& node : nodes) {
    if (!umockdev_testbed_attach_ioctl(impl_->testbed, node.c_str(), impl_->handler, &error)) {
      const std::string message = error ? error->message : "unknown error";
      g_clear_error(&error);
      throw std::runtime_error("cannot emulate " + node + ": " + message);
    }
    impl_->nodes.append(impl_->nodes.empty() ? "" : ":").append(node);
  }
  for (std::size_t i = 0; i < impl_->devices.size(); ++i) {
    if (!impl_->devices[i].mountPoint.empty()) {
      impl_->nodes.append(":").append(BlockNodeName(i)).append("1");
    }
  }
  impl_->mountInfo = impl_->root + "/mountinfo";
  std::FILE* table = std::fopen(impl_->mountInfo.c_str(), "w");
  if (!table || std::fputs(mounts.c_str(), table) < 0 || std::fclose(table) != 0) {
    throw std::runtime_error("cannot write the mount table " + impl_->mountInfo);
  }
  // The testbed is open to every user, as /dev and /sys are (umockdev's nodes are ptys and
  // sockets of its own): what a user may open is the nodes' modes, which the shim applies.
  std::error_code ignored;
  ::chmod(impl_->root.c_str(), 0755);
  for (const auto& entry : std::filesystem::recursive_directory_iterator(
           impl_->root + "/ioctl", std::filesystem::directory_options::none, ignored)) {
    ::chmod(entry.path().c_str(), entry.is_directory(ignored) ? 0755 : 0666);
  }
  for (const std::string& node : nodes) ::chmod((impl_->root + node).c_str(), 0666);  // its pty
  if (options.realNodeModes) {
    // As the kernel makes them without a rule for the device: root's, group disk, 0660.
    const group* disk = ::getgrnam("disk");
    impl_->diskGroup = std::to_string(disk ? disk->gr_gid : 6);
  }
}

SgTestbed::~SgTestbed() = default;

std::vector<std::string> SgTestbed::ClientEnvironment() const {
  std::vector<std::string> env;
  std::string preload = "libumockdev-preload.so.0";
  std::string asan = "verify_asan_link_order=0";
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    if (entry.rfind("LD_PRELOAD=", 0) == 0) {
      preload.append(":").append(entry, 11);
    } else if (entry.rfind("ASAN_OPTIONS=", 0) == 0) {
      asan = entry.substr(13).append(":").append(asan);
    } else if (entry.rfind("UMOCKDEV_DIR=", 0) != 0) {
      env.push_back(entry);
    }
  }
  // The shim comes first: it answers what must never reach umockdev.
  env.push_back("LD_PRELOAD=" QOR_EMU_LOCK_SHIM ":" + preload);
  env.push_back("ASAN_OPTIONS=" + asan);
  env.push_back("UMOCKDEV_DIR=" + impl_->root);
  env.push_back("QOR_EMU_NODES=" + impl_->nodes);
  env.push_back("QOR_EMU_BUSY_DISKS=" + impl_->busyDisks);
  env.push_back("QOR_EMU_MOUNTINFO=" + impl_->mountInfo);
  if (!impl_->diskGroup.empty()) env.push_back("QOR_EMU_DISK_GID=" + impl_->diskGroup);
  return env;
}

const std::string& SgTestbed::RootDir() const {
  return impl_->root;
}

int SgTestbed::Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout) {
  return RunWithOutput(argv, timeout, nullptr);
}

int SgTestbed::Run(const std::vector<std::string>& argv, std::chrono::milliseconds timeout,
                   std::string& output) {
  return RunWithOutput(argv, timeout, &output);
}

int SgTestbed::RunWithOutput(const std::vector<std::string>& argv,
                             std::chrono::milliseconds timeout, std::string* output) {
  if (argv.empty()) throw std::invalid_argument("no command to run");
  const std::vector<std::string> env = ClientEnvironment();
  // Where the system gives the child no mount namespace: the same environment, with the
  // shim told to take the lock directory's paths to the run's own.
  std::vector<std::string> shimEnv = env;
  shimEnv.push_back("QOR_EMU_LOCK_DIRECTORY=" + impl_->privateLocks);
  std::vector<char*> args, envp, shimEnvp;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  for (const auto& e : shimEnv) shimEnvp.push_back(const_cast<char*>(e.c_str()));
  shimEnvp.push_back(nullptr);
  // QOR_EMU_ISOLATION=preload takes the shim's way even where a namespace is allowed.
  const char* isolation = std::getenv("QOR_EMU_ISOLATION");
  const bool preloadOnly = isolation && std::string(isolation) == "preload";

  std::FILE* captured = output ? std::tmpfile() : nullptr;
  if (output && !captured) throw std::runtime_error("cannot make a file for the output");
  const std::string program = ResolveProgram(argv[0]);
  Isolation locks;
  locks.privateLocks = impl_->privateLocks;
  locks.root = ::geteuid() == 0;
  locks.uidMap = std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1";
  locks.gidMap = std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1";
  const int capturedFd = captured ? ::fileno(captured) : -1;
  const pid_t pid = ::fork();
  if (pid < 0) {
    if (captured) std::fclose(captured);
    throw std::runtime_error(std::string("cannot start a process: ") + std::strerror(errno));
  }
  if (pid == 0) {
    char** childEnv = envp.data();
    if (preloadOnly || !IsolateLocks(locks)) childEnv = shimEnvp.data();
    if (capturedFd >= 0 && ::dup2(capturedFd, STDOUT_FILENO) < 0) ::_exit(127);
    ::execve(program.c_str(), args.data(), childEnv);
    WriteError("qor-emu: cannot start ");
    WriteError(args[0]);
    WriteError("\n");
    ::_exit(127);
  }
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid, &status, WNOHANG);
    if (done == pid) break;
    if (done < 0 && errno != EINTR) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      std::fprintf(stderr, "qor-emu: %s still running after %lld ms: killed\n", args[0],
                   static_cast<long long>(timeout.count()));
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  if (captured) {
    output->clear();
    std::rewind(captured);
    char buffer[4096];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, captured)) > 0) output->append(buffer, n);
    std::fclose(captured);
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 127;
}

}  // namespace emulator

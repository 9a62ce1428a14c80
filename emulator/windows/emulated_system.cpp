#include "emulated_system.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

namespace emulator {

namespace {

using pipe::Op;
using pipe::Reply;
using pipe::Request;
namespace win_error = pipe::win_error;

// Handle values no system gives (they are not multiples of 4), so a program can never take
// one of them for a handle of its own.
constexpr std::uint32_t kFirstHandle = 0x7E000003;
constexpr std::uint32_t kFileDeviceDisk = 7;  // FILE_DEVICE_DISK
constexpr std::uint8_t kBusTypeUsb = 7;       // BusTypeUsb
// Where the volumes lie on their disks.
constexpr std::uint64_t kVolumeStart = 1 << 20;
constexpr std::uint64_t kVolumeLength = 64 << 20;

bool EqualNoCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The drive number of "\\.\PhysicalDrive<n>" (or "\\?\..."), in any case, n in plain digits.
std::optional<int> DriveNumber(const std::string& path) {
  static const std::string kDot = "\\\\.\\physicaldrive";
  static const std::string kQuestion = "\\\\?\\physicaldrive";
  if (path.size() <= kDot.size() || path.size() > kDot.size() + 3) return std::nullopt;
  const std::string head = path.substr(0, kDot.size());
  if (!EqualNoCase(head, kDot) && !EqualNoCase(head, kQuestion)) return std::nullopt;
  const std::string digits = path.substr(kDot.size());
  if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
  int n = 0;
  for (char c : digits) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

Reply Error(Op op, std::uint32_t error) {
  Reply reply;
  reply.op = op;
  reply.error = error;
  return reply;
}

std::string VolumeName(unsigned disk, unsigned index) {
  char name[64];
  std::snprintf(name, sizeof name, "\\\\?\\Volume{5145f000-%04x-%04x-8000-000000000000}\\", disk,
                index);
  return name;
}

}  // namespace

EmulatedSystem::EmulatedSystem(std::vector<EmulatedDisk> disks)
    : disks_(std::move(disks)), nextHandle_(kFirstHandle) {
  volumes_.push_back({VolumeName(0xFFFF, 0), -1, 0, true, 0, false});
  for (std::size_t d = 0; d < disks_.size(); ++d) {
    for (int v = 0; v < disks_[d].volumes; ++v) {
      const bool busy = disks_[d].lastVolumeBusy && v == disks_[d].volumes - 1;
      volumes_.push_back({VolumeName(static_cast<unsigned>(d), static_cast<unsigned>(v)),
                          static_cast<int>(d), v, busy, 0, false});
    }
  }
}

std::int64_t EmulatedSystem::Connect() {
  std::lock_guard lock(mutex_);
  return ++clients_;
}

void EmulatedSystem::Disconnect(std::int64_t client) {
  std::lock_guard lock(mutex_);
  std::vector<std::uint32_t> own;
  for (const auto& [handle, open] : handles_) {
    if (open.client == client) own.push_back(handle);
  }
  for (std::uint32_t handle : own) Close(handle);
}

std::vector<std::string> EmulatedSystem::VolumeNames() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (std::size_t i = NextPresentVolume(0); i < volumes_.size(); i = NextPresentVolume(i + 1)) {
    names.push_back(volumes_[i].name);
  }
  return names;
}

bool EmulatedSystem::Gone(int disk) const {
  return disk >= 0 && disks_[static_cast<std::size_t>(disk)].device->IsGone();
}

bool EmulatedSystem::AnyVolumeLocked(int disk) const {
  return std::any_of(volumes_.begin(), volumes_.end(),
                     [disk](const Volume& v) { return v.disk == disk && v.lockedBy != 0; });
}

std::size_t EmulatedSystem::NextPresentVolume(std::size_t from) const {
  while (from < volumes_.size() && Gone(volumes_[from].disk)) ++from;
  return from;
}

std::uint32_t EmulatedSystem::AddHandle(const OpenHandle& handle) {
  const std::uint32_t value = nextHandle_;
  nextHandle_ += 4;
  handles_[value] = handle;
  return value;
}

void EmulatedSystem::Close(std::uint32_t handle) {
  const auto it = handles_.find(handle);
  if (it == handles_.end()) return;
  // Closing a volume's handle gives its lock back.
  for (Volume& v : volumes_) {
    if (v.lockedBy == handle) v.lockedBy = 0;
  }
  handles_.erase(it);
}

Reply EmulatedSystem::Open(std::int64_t client, const std::string& path) {
  if (const std::optional<int> n = DriveNumber(path)) {
    for (std::size_t d = 0; d < disks_.size(); ++d) {
      if (disks_[d].driveNumber != *n || Gone(static_cast<int>(d))) continue;
      Reply reply;
      reply.op = Op::kOpen;
      reply.handle = AddHandle({OpenHandle::Kind::kDrive, client, static_cast<int>(d), 0});
      return reply;
    }
    return Error(Op::kOpen, win_error::kFileNotFound);
  }
  // A volume is opened by its name without the final backslash.
  for (std::size_t i = 0; i < volumes_.size(); ++i) {
    const std::string& name = volumes_[i].name;
    if (Gone(volumes_[i].disk) || !EqualNoCase(path, name.substr(0, name.size() - 1))) continue;
    Reply reply;
    reply.op = Op::kOpen;
    reply.handle = AddHandle({OpenHandle::Kind::kVolume, client, volumes_[i].disk, i});
    return reply;
  }
  return Error(Op::kOpen, win_error::kFileNotFound);
}

EmulatedSystem::Answer EmulatedSystem::Serve(std::int64_t client, const Request& request) {
  std::lock_guard lock(mutex_);
  Answer answer;
  const Op op = request.op;
  if (op == Op::kOpen) {
    answer.reply = Open(client, request.path);
    return answer;
  }
  if (op == Op::kFindFirstVolume) {
    const std::size_t first = NextPresentVolume(0);
    if (first == volumes_.size()) {
      answer.reply = Error(op, win_error::kNoMoreFiles);
      return answer;
    }
    answer.reply.op = op;
    answer.reply.name = volumes_[first].name;
    answer.reply.handle = AddHandle({OpenHandle::Kind::kFind, client, -1, first + 1});
    return answer;
  }

  const auto it = handles_.find(request.handle);
  if (it == handles_.end() || it->second.client != client) {
    answer.reply = Error(op, win_error::kInvalidHandle);
    return answer;
  }
  OpenHandle& open = it->second;
  // A search's handle serves only the search's calls, and they only it.
  const bool isFind = open.kind == OpenHandle::Kind::kFind;
  if (isFind != (op == Op::kFindNextVolume || op == Op::kFindVolumeClose)) {
    answer.reply = Error(op, win_error::kInvalidHandle);
    return answer;
  }
  answer.reply.op = op;
  switch (op) {
    case Op::kClose:
    case Op::kFindVolumeClose:
      Close(request.handle);
      return answer;
    case Op::kFindNextVolume: {
      const std::size_t next = NextPresentVolume(open.volume);
      if (next == volumes_.size()) {
        answer.reply = Error(op, win_error::kNoMoreFiles);
      } else {
        answer.reply.name = volumes_[next].name;
        open.volume = next + 1;
      }
      return answer;
    }
    default:
      break;
  }

  // The calls on a drive or a volume, whose disk may have gone meanwhile.
  if (Gone(open.disk)) {
    answer.reply = Error(op, win_error::kDeviceNotConnected);
    return answer;
  }
  const bool isDrive = open.kind == OpenHandle::Kind::kDrive;
  switch (op) {
    case Op::kScsiAddress: {
      if (open.disk < 0 || disks_[open.disk].addressFails) {
        answer.reply = Error(op, win_error::kInvalidFunction);
        break;
      }
      const ScsiAddress& a = disks_[open.disk].address;
      answer.reply.portNumber = static_cast<std::uint8_t>(a.port);
      answer.reply.pathId = a.path;
      answer.reply.targetId = a.target;
      answer.reply.lun = a.lun;
      break;
    }
    case Op::kDeviceNumber:
      answer.reply.deviceType = kFileDeviceDisk;
      answer.reply.deviceNumber =
          open.disk < 0 ? 0 : static_cast<std::uint32_t>(disks_[open.disk].driveNumber);
      answer.reply.partitionNumber =
          isDrive ? 0 : static_cast<std::uint32_t>(volumes_[open.volume].index + 1);
      break;
    case Op::kAdapter:
      answer.reply.maximumTransferLength = pipe::kMaxData;
      answer.reply.alignmentMask = open.disk < 0 ? 0 : disks_[open.disk].alignmentMask;
      answer.reply.busType = kBusTypeUsb;
      break;
    case Op::kPassThrough:
      if (!isDrive) {
        answer.reply = Error(op, win_error::kInvalidFunction);
        break;
      }
      answer.reply = PassThrough(open, request, client, answer.delay);
      break;
    case Op::kVolumeExtents: {
      if (isDrive) {
        answer.reply = Error(op, win_error::kInvalidFunction);
        break;
      }
      const Volume& v = volumes_[open.volume];
      pipe::Extent extent;
      extent.diskNumber = v.disk < 0 ? 0 : static_cast<std::uint32_t>(disks_[v.disk].driveNumber);
      extent.startingOffset = kVolumeStart + static_cast<std::uint64_t>(v.index) * kVolumeLength;
      extent.length = kVolumeLength;
      answer.reply.extents.push_back(extent);
      break;
    }
    case Op::kVolumeControl:
      if (isDrive) {
        answer.reply = Error(op, win_error::kInvalidFunction);
        break;
      }
      answer.reply = VolumeControl(request.handle, open, request.action);
      break;
    default:
      answer.reply = Error(op, win_error::kInvalidFunction);
      break;
  }
  return answer;
}

Reply EmulatedSystem::VolumeControl(std::uint32_t handle, const OpenHandle& open,
                                    pipe::VolumeAction action) {
  Volume& v = volumes_[open.volume];
  switch (action) {
    case pipe::VolumeAction::kLock:
      // A volume in use, or locked through any handle (this one too), refuses.
      if (v.busy || v.lockedBy != 0) return Error(Op::kVolumeControl, win_error::kAccessDenied);
      v.lockedBy = handle;
      v.dismounted = false;
      break;
    case pipe::VolumeAction::kDismount:
      v.dismounted = true;
      break;
    case pipe::VolumeAction::kUnlock:
      if (v.lockedBy != handle) return Error(Op::kVolumeControl, win_error::kNotLocked);
      v.lockedBy = 0;
      break;
  }
  Reply reply;
  reply.op = Op::kVolumeControl;
  return reply;
}

Reply EmulatedSystem::PassThrough(const OpenHandle& drive, const Request& request,
                                  std::int64_t client, std::chrono::milliseconds& delay) {
  const EmulatedDisk& disk = disks_[drive.disk];
  const std::uint32_t length = request.transferLength;
  // The adapter refuses a buffer it cannot take, before anything reaches the device.
  if (length > 0 && (request.bufferAddress & disk.alignmentMask) != 0) {
    return Error(Op::kPassThrough, win_error::kInvalidParameter);
  }

  std::vector<std::uint8_t> data(length);
  if (pipe::SendsData(request.dataIn)) {
    std::copy(request.dataOut.begin(), request.dataOut.end(), data.begin());
  }
  ScsiCommand command;
  command.cdb = request.cdb;
  switch (request.dataIn) {
    case pipe::kDataIn:
      command.direction = DataDirection::FromDevice;
      break;
    case pipe::kDataOut:
      command.direction = DataDirection::ToDevice;
      break;
    default:
      // An unspecified direction without data is no data phase at all.
      command.direction = length == 0 ? DataDirection::None : DataDirection::Unspecified;
      break;
  }
  if (command.direction != DataDirection::None) command.data = data;
  command.volumeLocked = AnyVolumeLocked(drive.disk);
  command.client = client;
  const ScsiResult result = disk.device->Execute(command);

  // A command that takes longer than the caller allows ends when its time is up.
  const std::chrono::milliseconds limit = std::chrono::seconds(request.timeoutSeconds);
  if (request.timeoutSeconds > 0 && result.latency > limit) {
    delay = limit;
    return Error(Op::kPassThrough, win_error::kSemTimeout);
  }
  delay = result.latency;
  // SPTI has no transport status of its own: a command lost on the way, or one the
  // adapter could not issue, fails the I/O control.
  switch (result.transport) {
    case ScsiResult::Transport::kDelivered:
      break;
    case ScsiResult::Transport::kHostFailure:
      return Error(Op::kPassThrough,
                   disk.device->IsGone() ? win_error::kDeviceNotConnected : win_error::kIoDevice);
    case ScsiResult::Transport::kRequestFailed:
      return Error(Op::kPassThrough, win_error::kGenFailure);
  }

  Reply reply;
  reply.op = Op::kPassThrough;
  reply.scsiStatus = result.status;
  reply.moved = length - std::min(result.residual, length);
  const std::size_t sense = std::min<std::size_t>(result.senseLength, request.senseLength);
  reply.sense.assign(result.sense.begin(),
                     result.sense.begin() + std::min(sense, result.sense.size()));
  if (pipe::ReceivesData(request.dataIn)) {
    data.resize(reply.moved);
    reply.dataIn = std::move(data);
  }
  return reply;
}

std::optional<std::vector<std::uint8_t>> EmulatedSystem::Serve(std::int64_t client,
                                                               std::span<const std::uint8_t> bytes,
                                                               std::chrono::milliseconds& delay) {
  const std::optional<Request> request = pipe::DecodeRequest(bytes);
  if (!request) return std::nullopt;
  Answer answer = Serve(client, *request);
  delay = answer.delay;
  return pipe::EncodeReply(answer.reply);
}

}  // namespace emulator

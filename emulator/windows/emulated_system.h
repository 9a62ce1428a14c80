// What qor-emu.exe answers to the system calls of the programs it runs: the physical drives
// of its emulated devices, their SCSI addresses and disk numbers, the direct pass-through,
// the adapter's descriptor, and the volumes on each disk with their lock and dismount. Plus
// one volume of the system's own disk (drive 0, which no program may open), so that a
// search of the volumes meets one on another disk.
//
// Handles belong to the connection (the process) that opened them, as a process's handles
// do: another connection's handle is invalid, and a connection that ends closes its own,
// which gives back the volume locks they held. Thread-safe: each connection may be served
// on a thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "emulator/qor_device.h"
#include "pipe_messages.h"

namespace emulator {

struct EmulatedDisk {
  QorDevice* device = nullptr;  // not owned
  int driveNumber = 1;          // \\.\PhysicalDrive<driveNumber>, 1 to 31
  ScsiAddress address;
  bool addressFails = false;  // IOCTL_SCSI_GET_ADDRESS fails
  int volumes = 1;
  bool lastVolumeBusy = false;  // the last volume is in use and refuses the lock
  std::uint32_t alignmentMask = 0;
};

class EmulatedSystem {
 public:
  explicit EmulatedSystem(std::vector<EmulatedDisk> disks);

  // A new client; its number is what the device's record shows as the command's client.
  std::int64_t Connect();
  // The client ended: its handles are closed.
  void Disconnect(std::int64_t client);

  struct Answer {
    pipe::Reply reply;
    // How long the answer takes (a slow command), to be waited out before it is sent.
    std::chrono::milliseconds delay{0};
  };
  Answer Serve(std::int64_t client, const pipe::Request& request);
  // The same from a request's bytes to the reply's bytes; nullopt when the bytes are no
  // request (the connection should end).
  std::optional<std::vector<std::uint8_t>> Serve(std::int64_t client,
                                                 std::span<const std::uint8_t> request,
                                                 std::chrono::milliseconds& delay);

  // The volume names FindFirstVolume/FindNextVolume give, in their order.
  std::vector<std::string> VolumeNames() const;
  // Held while the devices are used from outside (when the run ends, say).
  std::mutex& DeviceMutex() { return mutex_; }

 private:
  struct Volume {
    std::string name;  // "\\?\Volume{...}\"
    int disk = -1;     // index into disks_, or -1: the system's disk 0
    int index = 0;     // among the disk's volumes
    bool busy = false;
    std::uint32_t lockedBy = 0;  // the handle that holds its lock, or 0
    bool dismounted = false;
  };
  struct OpenHandle {
    enum class Kind { kDrive, kVolume, kFind } kind = Kind::kDrive;
    std::int64_t client = 0;
    int disk = -1;           // kDrive, and kVolume unless it is the system's
    std::size_t volume = 0;  // kVolume: index into volumes_; kFind: the next name to give
  };

  pipe::Reply Open(std::int64_t client, const std::string& path);
  pipe::Reply PassThrough(const OpenHandle& drive, const pipe::Request& request,
                          std::int64_t client, std::chrono::milliseconds& delay);
  pipe::Reply VolumeControl(std::uint32_t handle, const OpenHandle& volume,
                            pipe::VolumeAction action);
  void Close(std::uint32_t handle);
  std::uint32_t AddHandle(const OpenHandle& handle);
  // Whether the disk's device was unplugged: its drive and volumes are gone.
  bool Gone(int disk) const;
  // Whether one of the disk's volumes is locked.
  bool AnyVolumeLocked(int disk) const;
  // The index after `from` of a volume whose disk is present, or volumes_.size().
  std::size_t NextPresentVolume(std::size_t from) const;

  std::vector<EmulatedDisk> disks_;
  std::vector<Volume> volumes_;
  std::map<std::uint32_t, OpenHandle> handles_;
  std::uint32_t nextHandle_;
  std::int64_t clients_ = 0;
  mutable std::mutex mutex_;
};

}  // namespace emulator

// One device, opened for a run of operations: the search (made once), the choice among the
// attached devices, the hold that keeps other copies of the program off it, and what its
// information block says.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "device_hold.h"
#include "device_list.h"
#include "device_places.h"
#include "diagnose.h"
#include "fwdef.h"
#include "outcome.h"
#include "qor720kx.h"

// What the session sees of the host beside the library: where the devices sit, and what of
// their disks is mounted. The system's own unless a test gives another.
struct HostView {
  std::function<std::vector<DiskPlace>(const std::string& vendor, const std::string& product)>
      places = DevicePlaces;
  // After a scan: which of these places the library took.
  std::function<std::optional<std::vector<bool>>(const std::vector<DiskPlace>&)> held =
      NodesHeldOpen;
  // Why a place the scan did not take is silent.
  std::function<SilentCause(const DiskPlace&)> probe = ProbeSilentDevice;
  diagnose::DiagnoseSystem system;
};

struct SessionRequest {
  // The device to use: a SCSI address "H:C:T:L", a node "/dev/sgN" or an index of the list;
  // empty for the first one found.
  std::string selector;
  // Refuse to guess: with several devices attached and no selector, open none
  // (kSeveralDevices). For front ends that are about to write.
  bool refuseToGuess = false;
  // Keep the hold from the open to the close; otherwise each operation holds the device for
  // its own span, and the open only for reading the information block.
  bool holdWhileOpen = false;
};

class DeviceSession {
 public:
  DeviceSession() = default;
  ~DeviceSession();
  DeviceSession(const DeviceSession&) = delete;
  DeviceSession& operator=(const DeviceSession&) = delete;

  // Searches once, chooses the device, holds it and reads its information block.
  // kDeviceReady; kDeviceInfoUnread (held, but the block could not be read); kDeviceBusy
  // (another process holds it: nothing was read); kDeviceProgramming (it answers busy:
  // still programming); kNoDevice; kNoSuchDevice; kSeveralDevices; kDeviceSilent (the
  // device chosen did not answer the search: attached() says why); kDeviceUncertain
  // (which slot is the device chosen cannot be told). Without a selector, the first
  // device that can be used.
  Outcome Open(const SessionRequest& request);
  // Releases the hold and every device of the library's table.
  void Close();

  // Takes the hold for an operation (one more taking when held already), reading the
  // information block first when the open could not. False when another process holds it.
  bool Hold();
  void Release();

  bool open() const { return device_.has_value(); }
  // Every supported device the search found, in the order of `list`.
  const std::vector<AttachedDevice>& attached() const { return attached_; }
  // The device in use; only when open().
  const AttachedDevice& device() const { return *device_; }
  std::int32_t slot() const { return device_ ? device_->slot : 0; }
  // Whether the library could lock and dismount the device's volume.
  bool volumeLocked() const { return volumeLocked_; }

  const DeviceInfo& info() const { return info_; }
  InfoBlockRead infoState() const { return infoState_; }
  // Reads the information block again (after a write, for the versions it left).
  InfoBlockRead ReadInfoAgain(DeviceInfo& info) const;

  // How the open ended.
  Outcome openOutcome() const { return openOutcome_; }

  void SetHost(HostView host) { host_ = std::move(host); }
  const HostView& host() const { return host_; }

 private:
  // The scan of `model`'s devices into the library's table; the count found.
  std::int32_t Scan(const SupportedModel& model);
  // Scans `model` and pairs its entries of attached_ with the slots.
  void ScanAndPair(const SupportedModel& model, const std::vector<DiskPlace>& places);
  Outcome ReadInfo();

  HostView host_;
  std::vector<AttachedDevice> attached_;
  std::optional<AttachedDevice> device_;
  std::unique_ptr<DeviceHold> hold_;
  bool holdWhileOpen_ = false;
  bool volumeLocked_ = false;
  bool infoTried_ = false;
  DeviceInfo info_{};
  InfoBlockRead infoState_ = InfoBlockRead::kFailed;
  Outcome openOutcome_ = Outcome::kNoDevice;
  const SupportedModel* scanned_ = nullptr;
};

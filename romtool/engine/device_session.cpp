#include "device_session.h"

#include "scsiio.h"

DeviceSession::~DeviceSession() {
  Close();
}

std::int32_t DeviceSession::Scan(const SupportedModel& model) {
  scanned_ = &model;
  return NvrScScan(model.test, kMutexQualifier);
}

Outcome DeviceSession::Open(const SessionRequest& request) {
  Close();
  holdWhileOpen_ = request.holdWhileOpen;
  std::uint32_t first = 0, second = 0;
  if (NvrScGetVersion(&first, &second) == 0) return openOutcome_ = Outcome::kNoDevice;

  // Where the system tells the devices' places, they come without a device command, and the
  // one scan is that of the chosen device's model. Elsewhere the scans make the list.
  std::vector<std::int32_t> counts(kModels.size(), -1);
  bool placesKnown = false;
  for (const SupportedModel& model : kModels) {
    const std::vector<DiskPlace> places = host_.places(kSupportedVendor, model.product);
    for (std::size_t i = 0; i < places.size(); ++i) {
      AttachedDevice device;
      device.model = &model;
      device.slot = static_cast<std::int32_t>(i);
      device.address = places[i].address;
      device.node = places[i].node;
      attached_.push_back(device);
      placesKnown = true;
    }
  }
  if (!placesKnown) {
    // The search the window has always made: the first model, and the second only when the
    // first has none; every model when the whole list matters.
    const bool wholeList = !request.selector.empty() || request.refuseToGuess;
    for (std::size_t m = 0; m < kModels.size(); ++m) {
      counts[m] = Scan(kModels[m]);
      for (std::int32_t slot = 0; slot < counts[m]; ++slot) {
        AttachedDevice device;
        device.model = &kModels[m];
        device.slot = slot;
        attached_.push_back(device);
      }
      if (!wholeList && counts[m] > 0) break;
    }
  }

  std::size_t index = 0;
  if (!request.selector.empty()) {
    const auto found = FindDevice(attached_, request.selector);
    if (!found) return openOutcome_ = Outcome::kNoSuchDevice;
    index = *found;
  } else if (attached_.empty()) {
    return openOutcome_ = Outcome::kNoDevice;
  } else if (request.refuseToGuess && attached_.size() > 1) {
    return openOutcome_ = Outcome::kSeveralDevices;
  }
  AttachedDevice chosen = attached_[index];

  // The library's table must hold the chosen model's devices.
  std::int32_t count = -1;
  for (std::size_t m = 0; m < kModels.size(); ++m) {
    if (&kModels[m] == chosen.model && scanned_ == chosen.model) count = counts[m];
  }
  if (count < 0) count = Scan(*chosen.model);
  if (placesKnown) {
    std::int32_t placed = 0;
    for (const AttachedDevice& d : attached_) placed += d.model == chosen.model;
    // A device came or went between the look at the places and the scan: the slot would
    // not be the place.
    if (count != placed) return openOutcome_ = Outcome::kNoDevice;
  }
  if (count <= chosen.slot) return openOutcome_ = Outcome::kNoDevice;
  chosen.used = true;
  attached_[index].used = true;
  device_ = chosen;
  // The library answers 1 when the volume is locked (or was already), 0 when refused.
  volumeLocked_ = NvrScLock(chosen.slot) == 1;
  hold_ = std::make_unique<DeviceHold>(HoldNameOf(chosen));
  if (!hold_->TryAcquire()) return openOutcome_ = Outcome::kDeviceBusy;
  openOutcome_ = ReadInfo();
  if (!holdWhileOpen_) hold_->Release();
  return openOutcome_;
}

Outcome DeviceSession::ReadInfo() {
  infoTried_ = true;
  infoState_ = ReadDeviceInfoBlockAt(device_->slot, info_);
  switch (infoState_) {
    case InfoBlockRead::kRead:
    case InfoBlockRead::kWrongMagic:
      return Outcome::kDeviceReady;
    case InfoBlockRead::kBusy:
      return Outcome::kDeviceProgramming;
    case InfoBlockRead::kFailed:
      break;
  }
  return Outcome::kDeviceInfoUnread;
}

InfoBlockRead DeviceSession::ReadInfoAgain(DeviceInfo& info) const {
  return ReadDeviceInfoBlockAt(device_->slot, info);
}

bool DeviceSession::Hold() {
  if (!hold_ || !hold_->TryAcquire()) return false;
  // The open found the device held elsewhere, or still programming: read it now.
  if (!infoTried_ || infoState_ == InfoBlockRead::kBusy || infoState_ == InfoBlockRead::kFailed) {
    openOutcome_ = ReadInfo();
  }
  return true;
}

void DeviceSession::Release() {
  if (hold_) hold_->Release();
}

void DeviceSession::Close() {
  if (device_ || scanned_) NvrScFree();
  hold_.reset();
  device_.reset();
  attached_.clear();
  scanned_ = nullptr;
  infoTried_ = false;
  infoState_ = InfoBlockRead::kFailed;
  volumeLocked_ = false;
}

#include "device_session.h"

#include "place_pairing.h"
#include "scsiio.h"

DeviceSession::~DeviceSession() {
  Close();
}

std::int32_t DeviceSession::Scan(const SupportedModel& model) {
  scanned_ = &model;
  return NvrScScan(model.test, kMutexQualifier);
}

void DeviceSession::ScanAndPair(const SupportedModel& model, const std::vector<DiskPlace>& places) {
  const std::int32_t count = Scan(model);
  std::vector<AttachedDevice> paired = DevicesOfScan(model, places, count, host_.held, host_.probe);
  std::size_t next = 0;
  for (AttachedDevice& device : attached_) {
    if (device.model == &model && next < paired.size()) device = paired[next++];
  }
}

Outcome DeviceSession::Open(const SessionRequest& request) {
  Close();
  holdWhileOpen_ = request.holdWhileOpen;
  std::uint32_t first = 0, second = 0;
  if (NvrScGetVersion(&first, &second) == 0) return openOutcome_ = Outcome::kNoDevice;

  // Where the system tells the devices' places, they come without a device command, in the
  // library's order, and the one scan is that of the chosen device's model. Elsewhere the
  // scans make the list.
  std::vector<std::vector<DiskPlace>> placesOf(kModels.size());
  bool placesKnown = false;
  for (std::size_t m = 0; m < kModels.size(); ++m) {
    placesOf[m] = InLibraryOrder(host_.places(kSupportedVendor, kModels[m].product));
    for (const DiskPlace& place : placesOf[m]) {
      AttachedDevice device;
      device.model = &kModels[m];
      device.slot = -1;
      device.pairing = Pairing::kNotScanned;
      device.address = place.address;
      device.node = place.node;
      device.addressAnswers = place.addressAnswers;
      attached_.push_back(device);
      placesKnown = true;
    }
  }
  if (!placesKnown) {
    // Every model's scan makes the list, so that a chooser lists every device from the
    // start; the last made is the first model's, whose first device is the usual choice,
    // so that its table is the one left.
    std::vector<std::vector<AttachedDevice>> found(kModels.size());
    for (std::size_t m = kModels.size(); m-- > 0;) {
      found[m] = DevicesOfScan(kModels[m], {}, Scan(kModels[m]), host_.held, host_.probe);
    }
    for (const std::vector<AttachedDevice>& devices : found) {
      attached_.insert(attached_.end(), devices.begin(), devices.end());
    }
  }
  const auto modelIndex = [](const SupportedModel* model) {
    return static_cast<std::size_t>(model - kModels.data());
  };

  std::size_t index = 0;
  if (!request.selector.empty()) {
    const auto found = FindDevice(attached_, request.selector);
    if (!found) return openOutcome_ = Outcome::kNoSuchDevice;
    index = *found;
  } else if (attached_.empty()) {
    return openOutcome_ = Outcome::kNoDevice;
  } else if (request.refuseToGuess && attached_.size() > 1) {
    return openOutcome_ = Outcome::kSeveralDevices;
  } else if (placesKnown) {
    // The first device that can be used: a silent one does not hide the others. The first
    // model's, and the second's only when the first has none.
    std::optional<std::size_t> usable;
    for (std::size_t m = 0; m < kModels.size() && !usable; ++m) {
      if (placesOf[m].empty()) continue;
      ScanAndPair(kModels[m], placesOf[m]);
      for (std::size_t i = 0; i < attached_.size() && !usable; ++i) {
        if (attached_[i].model == &kModels[m] && attached_[i].pairing == Pairing::kCertain) {
          usable = i;
        }
      }
    }
    index = usable.value_or(0);
  }
  const SupportedModel& model = *attached_[index].model;
  if (placesKnown && scanned_ != &model) ScanAndPair(model, placesOf[modelIndex(&model)]);
  if (!placesKnown && scanned_ != &model) {
    // The library's table must hold the chosen model's devices.
    if (Scan(model) <= attached_[index].slot) return openOutcome_ = Outcome::kNoDevice;
  }
  AttachedDevice chosen = attached_[index];
  // A node closed to this user leaves the search nothing it may use: the caller's
  // diagnosis of the system names the node and the remedy.
  if (chosen.pairing == Pairing::kSilent && chosen.silent == SilentCause::kDenied) {
    return openOutcome_ = Outcome::kNoDevice;
  }
  if (chosen.pairing == Pairing::kSilent) return openOutcome_ = Outcome::kDeviceSilent;
  if (chosen.pairing == Pairing::kUncertain) return openOutcome_ = Outcome::kDeviceUncertain;
  chosen.used = true;
  attached_[index].used = true;
  device_ = chosen;
  // The library answers 1 when the volume is locked (or was already), 0 when refused.
  volumeLocked_ = NvrScLock(chosen.slot) == 1;
  hold_ = std::make_unique<DeviceHold>(HoldNameOf(chosen), chosen.node);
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

#include "session.h"

#include "device_lines.h"
#include "device_places.h"
#include "diagnose_report.h"
#include "exit_codes.h"
#include "fleet_words.h"
#include "text.h"

namespace {

TerminalOptions BaseOptions(const GlobalOptions& global) {
  TerminalOptions options;
  options.quiet = global.json;
  options.interactive = global.interactive;
  return options;
}

}  // namespace

Session::Session(const GlobalOptions& global, OutcomeMessage (*messages)(Outcome))
    : global_(global),
      // The workers of update --all share one terminal: their bars would share its line.
      progress_([this] { return form_ ? form_->StatusEdit.text : std::string(); },
                !global.fleetWorker),
      dialogs_(BaseOptions(global), progress_) {
  FlowOptions flow;
  flow.checkEveryWrite = true;
  flow.holdForWholeRun = true;
  flow.messageOf = messages;
  // Both buttons of the window's switches: the terminal offers every operation.
  form_ = std::make_unique<MainForm>(dialogs_, progress_,
                                     std::vector<std::string>{"download", "erase"}, flow);
}

Session::~Session() {
  form_->FormClose();
}

void Session::Answer(TerminalOptions answers) {
  const TerminalOptions& current = dialogs_.Options();
  answers.quiet = current.quiet;
  answers.interactive = current.interactive;
  dialogs_.SetOptions(std::move(answers));
}

bool Session::StartFleetWorker(CommandResult& result) {
  const auto refuse = [&](const std::string& text) {
    result.exitCode = kExitNoDevice;
    result.json["message"] = text;
    dialogs_.Say("romtool-cli: " + text, true);
    return false;
  };
  const std::string& given = global_.fleetDevice;
  const auto slash = given.rfind('/');
  const SupportedModel* model = nullptr;
  for (const SupportedModel& m : kModels) {
    if (slash != std::string::npos && given.compare(0, slash, m.product) == 0) model = &m;
  }
  const std::string slotText = slash == std::string::npos ? "" : given.substr(slash + 1);
  if (!model || slotText.empty() || slotText.size() > 2 ||
      slotText.find_first_not_of("0123456789") != std::string::npos) {
    return refuse("not a device of this program: '" + given + "'");
  }
  const std::int32_t slot = std::stoi(slotText);
  ChooseDevice({model, slot});
  form_->FormCreate();
  // The slot must still be the device at the address the run found it at.
  const std::vector<DiskPlace> places = DevicePlaces("NAVIR", model->product);
  if (form_->DeviceCount <= 0 || places.size() != static_cast<std::size_t>(form_->DeviceCount) ||
      static_cast<std::size_t>(slot) >= places.size() ||
      places[static_cast<std::size_t>(slot)].address != global_.device) {
    result.json["device"] = DeviceJson(*form_);
    return refuse("the attached devices changed since the update began: no device is '" +
                  global_.device + "' now");
  }
  AttachedDevice place;
  place.model = model;
  place.slot = slot;
  place.address = places[static_cast<std::size_t>(slot)].address;
  place.node = places[static_cast<std::size_t>(slot)].node;
  place_ = place;
  return true;
}

bool Session::Start(CommandResult& result, bool writes) {
  // A worker of update --all searches when no other worker searches or writes.
  if (global_.fleetWorker && !AwaitWord(kWordSearch)) {
    result.exitCode = kExitCancelled;
    result.json["message"] = "the update of every device stopped before this one was searched";
    return false;
  }
  if (!global_.fleetDevice.empty()) {
    if (!StartFleetWorker(result)) return false;
    return Started(result);
  }
  // Places and models only: no device is read before it is held and locked.
  const std::vector<AttachedDevice> devices = ListAttachedDevices("", false);
  const auto refuse = [&](int exitCode, const std::string& text) {
    result.exitCode = exitCode;
    result.json["message"] = text;
    Json list = Json::array();
    for (std::size_t i = 0; i < devices.size(); ++i) list.push_back(DeviceEntry(devices[i], i));
    result.json["devices"] = list;
    dialogs_.Say("romtool-cli: " + text, true);
    for (std::size_t i = 0; i < devices.size(); ++i) dialogs_.Say(DeviceLine(devices[i], i), true);
    return false;
  };
  if (!global_.device.empty()) {
    const auto index = FindDevice(devices, global_.device);
    if (!index) {
      return refuse(kExitNoDevice, "no supported device is '" + global_.device +
                                       "': give an address, a node or an index of these");
    }
    ChooseDevice({devices[*index].model, devices[*index].slot});
    place_ = devices[*index];
  } else if (writes && devices.size() > 1) {
    // Nobody writes to the wrong device by accident.
    return refuse(kExitUsage, std::to_string(devices.size()) +
                                  " devices are attached: choose one with --device");
  } else if (!devices.empty()) {
    place_ = devices.front();  // the search takes the first model's first device
  }
  form_->FormCreate();
  return Started(result);
}

bool Session::Started(CommandResult& result) {
  // The place of a device that went or came between the listing and the search is unknown.
  if (place_ && (form_->DeviceCount <= 0 ||
                 OpenedDeviceName() != DeviceNameOf(place_->model->product, place_->slot))) {
    place_.reset();
  }
  result.json["device"] = DeviceJson(*form_);
  if (place_) {
    result.json["device"]["address"] =
        place_->address.empty() ? Json(nullptr) : Json(place_->address);
    result.json["device"]["node"] = place_->node.empty() ? Json(nullptr) : Json(place_->node);
  }
  const Outcome start = form_->StartOutcome;
  if (start == Outcome::kDeviceReady || start == Outcome::kDeviceInfoUnread) return true;
  result.exitCode = ExitCodeOf(start);
  result.json["outcome"] = std::string(NameOf(start));
  if (start == Outcome::kDeviceBusy) {
    // "The device is in use by another program."
    const std::string text(MessageOf(start).text);
    result.json["message"] = text;
    dialogs_.Say("エラー: " + text + " (another process holds the device; nothing was sent)", true);
    return false;
  }
  // No device: say why when devices are there but cannot be used.
  ReportNoDevice(result, dialogs_);
  return false;
}

void Session::Finish(CommandResult& result, Outcome outcome) const {
  result.exitCode = ExitCodeOf(outcome);
  result.json["outcome"] = std::string(NameOf(outcome));
  Json messages = Json::array();
  for (const auto& m : dialogs_.messages()) {
    messages.push_back(
        {{"kind", m.kind == MessageKind::kError ? "error" : "information"}, {"text", m.text}});
  }
  if (!dialogs_.messages().empty()) result.json["message"] = dialogs_.messages().back().text;
  result.json["messages"] = messages;
}

Json DeviceJson(const MainForm& form) {
  Json device = Json::object();
  device["present"] = form.DeviceCount > 0;
  if (form.DeviceCount <= 0) return device;
  const DeviceInfo& info = form.DeviceInfo;
  device["productName"] = form.DpProductLabel.text;
  device["productCode"] = form.DpProductCodeLabel.text;
  device["biosVersion"] = form.DpBiosVerLabel.text;
  device["cardIfVersion"] = form.DpAppVerLabel.text;
  device["update"] = form.DpCanUpdateLabel.text;
  device["informationRead"] = form.DeviceInfoState == InfoBlockRead::kRead;
  device["vendorId"] = TrimField(info.vendorId);
  device["productId"] = TrimField(info.productId);
  device["canUpdate"] = info.canUpdate == 1;
  device["waitAfterWrite"] = info.waitAfterWrite == 1;
  device["verifyAfterUpdate"] = info.verifyAfterUpdate == 1;
  return device;
}

/*
 * Formats one AttachedDevice as a line for the terminal and as a JSON entry, from the fields of
 * the struct alone. DeviceLine appends one note, chosen by the first state that applies, while
 * DeviceEntry keeps the states apart under keys of their own. For a device with a silent or
 * uncertain pairing, the line takes its reason from PairingText, and the entry carries a flag or
 * the short name from SilentCauseName.
 */
#include "device_lines.h"

#include "text.h"
#include "versions.h"

std::string_view SilentCauseName(SilentCause cause) {
  switch (cause) {
    case SilentCause::kBusy:
      return "busy";
    case SilentCause::kGone:
      return "gone";
    case SilentCause::kDenied:
      return "denied";
    case SilentCause::kAnswersNow:
      return "late";
    case SilentCause::kFailed:
      break;
  }
  return "failed";
}

std::string PairingText(const AttachedDevice& d) {
  // Tested before the cause, because an uncertain device is described by its pairing alone and
  // d.silent plays no part.
  if (d.pairing == Pairing::kUncertain) {
    return "cannot be told apart from another device in the pass-through library's list";
  }
  switch (d.silent) {
    case SilentCause::kBusy:
      return "did not answer its INQUIRY: it stays busy";
    case SilentCause::kGone:
      return "did not answer its INQUIRY: it is no longer attached";
    case SilentCause::kDenied:
      return "cannot be opened by this user (permissions)";
    case SilentCause::kAnswersNow:
      return "did not answer its INQUIRY when searched (it answers now: run again)";
    case SilentCause::kFailed:
      break;
  }
  return "did not answer its INQUIRY: it failed";
}

std::string DeviceLine(const AttachedDevice& d, std::size_t index) {
  std::string line = "  " + std::to_string(index) + "  " +
                     (d.address.empty() ? std::string("?:?:?:?") : d.address) + "  " +
                     (d.node.empty() ? std::string("?") : d.node) + "  " + d.model->product;
  // The order of these tests is the priority of the notes: a pairing problem hides the busy note,
  // and both hide the result of reading the information.
  if (d.pairing == Pairing::kSilent || d.pairing == Pairing::kUncertain) {
    line += "  (" + PairingText(d) + ")";
  } else if (d.busy) {
    line += "  (in use by another process)";
  } else if (!d.looked) {
    // Only the places were asked for.
  } else if (d.infoRead == InfoBlockRead::kFailed) {
    line += "  (information not readable)";
  } else if (d.infoRead == InfoBlockRead::kBusy) {
    line += "  (busy: information not read)";
  } else {
    // A block with the wrong magic also ends up here, so its fields are shown as they were read.
    line += "  製品コード " + Hex8(d.info.productCode) + "  BIOS " +
            VersionTextOrUnknown(d.info.regions[kRegionBios].version) + "  カードI/F " +
            VersionTextOrUnknown(d.info.regions[kRegionCardIf].version) +
            (d.info.canUpdate == 1 ? "  更新が可能です." : "  更新はできません");
  }
  return d.used ? line + "  (used)" : line;
}

// An empty address or node becomes null here, where the line shows question marks.
Json DeviceEntry(const AttachedDevice& d, std::size_t index) {
  Json entry = {{"index", index},
                {"model", d.model->product},
                {"slot", d.slot},
                {"address", d.address.empty() ? Json(nullptr) : Json(d.address)},
                {"node", d.node.empty() ? Json(nullptr) : Json(d.node)},
                {"busy", d.busy},
                {"used", d.used},
                {"informationRead", d.looked && d.infoRead == InfoBlockRead::kRead}};
  if (d.pairing == Pairing::kUncertain) entry["uncertain"] = true;
  if (d.pairing == Pairing::kSilent) entry["silent"] = std::string(SilentCauseName(d.silent));
  // Wider than informationRead above: after kWrongMagic that key is false, yet these four fields
  // are still given. After kFailed or kBusy they are left out.
  if (d.looked &&
      (d.infoRead == InfoBlockRead::kRead || d.infoRead == InfoBlockRead::kWrongMagic)) {
    entry["productCode"] = Hex8(d.info.productCode);
    entry["biosVersion"] = VersionTextOrUnknown(d.info.regions[kRegionBios].version);
    entry["cardIfVersion"] = VersionTextOrUnknown(d.info.regions[kRegionCardIf].version);
    // Exactly 1 means yes; another value, such as 2, gives false.
    entry["canUpdate"] = d.info.canUpdate == 1;
  }
  return entry;
}

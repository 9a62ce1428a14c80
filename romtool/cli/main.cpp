// romtool-cli: romtool's firmware operations from a terminal, for scripts and fleets. It
// runs the main window's own flows; only the way the operator is asked and told differs.
#include <unistd.h>
#include <CLI/CLI.hpp>

#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <iostream>
#include <memory>

#include "MainForm.h"
#include "device_addresses.h"
#include "romfile.h"
#include "terminal.h"

namespace {

const char* const kExitCodesHelp =
    "Exit codes:\n"
    "   0  success\n"
    "   2  usage error (bad arguments, an invalid erase address)\n"
    "   3  no supported device found\n"
    "   4  file not found or unreadable\n"
    "   5  file not for this device\n"
    "   6  writing to the device failed\n"
    "   7  the device did not complete programming\n"
    "   8  verification found the device's ROM different from the file\n"
    "   9  reading from the device failed\n"
    "  10  saving the file failed\n"
    "  11  cancelled (a confirmation was refused or could not be asked: use --yes)\n";

const char* const kLoadComplete = "ファイルの読み込みを完了しました.";
const char* const kDownloadComplete = "ダウンロードを完了しました.";

// One run of one command: the main window's logic with terminal answers.
struct Session {
  explicit Session(const TerminalOptions& options)
      : dialogs(options),
        progress([this] { return form ? form->StatusEdit.text : std::string(); }),
        form(std::make_unique<MainForm>(dialogs, progress,
                                        std::vector<std::string>{"download", "erase"})) {}
  ~Session() { form->FormClose(); }

  const std::string& LastMessage() const {
    static const std::string none;
    return dialogs.messages().empty() ? none : dialogs.messages().back().text;
  }
  int LastExitCode() const {
    if (dialogs.cancelled()) return kExitCancelled;
    if (dialogs.messages().empty()) return kExitCancelled;
    const auto& m = dialogs.messages().back();
    return ExitCodeOf(m.text, m.kind);
  }

  TerminalDialogs dialogs;
  TerminalProgress progress;
  std::unique_ptr<MainForm> form;
};

std::string Hex8(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%08X", value);
  return text;
}

std::string Text(const char* bytes, std::size_t size) {
  std::string text(bytes, size);
  const auto nul = text.find('\0');
  if (nul != std::string::npos) text.resize(nul);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  return text;
}

JsonObject DeviceJson(const MainForm& form) {
  JsonObject device;
  device.Add("present", form.DeviceCount > 0);
  if (form.DeviceCount <= 0) return device;
  const DeviceInfo& info = form.DeviceInfo;
  device.Add("productName", form.DpProductLabel.text)
      .Add("productCode", form.DpProductCodeLabel.text)
      .Add("biosVersion", form.DpBiosVerLabel.text)
      .Add("cardIfVersion", form.DpAppVerLabel.text)
      .Add("update", form.DpCanUpdateLabel.text)
      .Add("vendorId", Text(info.vendorId.data(), info.vendorId.size()))
      .Add("productId", Text(info.productId.data(), info.productId.size()))
      .Add("canUpdate", info.canUpdate == 1)
      .Add("waitAfterWrite", info.waitAfterWrite == 1)
      .Add("verifyAfterUpdate", info.verifyAfterUpdate == 1);
  return device;
}

// Every supported device attached, model by model, in the library's order; a line for
// each goes to `lines`.
std::vector<JsonObject> AttachedDevices(std::vector<std::string>& lines) {
  std::vector<JsonObject> list;
  const std::pair<InquiryTest, const char*> models[] = {{MatchQor720kx, "QOR-720KX"},
                                                        {MatchQor508, "QOR-508"}};
  for (const auto& [test, product] : models) {
    const std::int32_t count = NvrScScan(test, kMutexQualifier);
    const std::vector<std::string> addresses = DeviceAddresses("NAVIR", product);
    for (std::int32_t slot = 0; slot < count; ++slot) {
      JsonObject device;
      device.Add("model", product).Add("slot", static_cast<long long>(slot));
      std::string line = std::string("  ") + product;
      std::uint8_t block[128] = {};
      if (NvrScReadBuffer(slot, 2, 4, 0x1000, block, sizeof block) == 0) {
        std::uint32_t code;
        std::memcpy(&code, block + 0x0C, 4);
        device.Add("productCode", Hex8(code));
        line += "  製品コード " + Hex8(code);
      }
      if (addresses.size() == static_cast<std::size_t>(count)) {
        device.Add("address", addresses[static_cast<std::size_t>(slot)]);
        line += "  SCSI " + addresses[static_cast<std::size_t>(slot)];
      } else {
        device.AddNull("address");
        line += "  SCSI address unknown";
      }
      list.push_back(device);
      lines.push_back(line + (list.size() == 1 ? "  (used)" : ""));
    }
  }
  NvrScFree();
  return list;
}

void PrintDevice(const MainForm& form) {
  std::cout << "製品名: " << form.DpProductLabel.text << "\n"
            << "製品コード: " << form.DpProductCodeLabel.text << "\n"
            << "BIOS バージョン: " << form.DpBiosVerLabel.text << "\n"
            << "カードI/F バージョン: " << form.DpAppVerLabel.text << "\n"
            << "ファームウェア更新: " << form.DpCanUpdateLabel.text << "\n"
            << "flags: canUpdate=" << int{form.DeviceInfo.canUpdate}
            << " waitAfterWrite=" << int{form.DeviceInfo.waitAfterWrite}
            << " verifyAfterUpdate=" << int{form.DeviceInfo.verifyAfterUpdate} << "\n";
}

// Why a header fails the file tests, or empty when it passes.
std::string HeaderProblem(const RomFileHeader& h) {
  if (h.fileMagic != kRomFileMagic) return "the file does not start with \"0RVN\"";
  if (h.imageStart >= h.imageEnd) return "imageStart is not below imageEnd";
  if (h.imageBase > h.imageStart) return "imageBase is above imageStart";
  if (h.imageEnd - h.imageBase > kRomImageLastIndex)
    return "imageEnd lies more than 0x7FFFF above imageBase";
  return {};
}

JsonObject FileJson(const std::string& path, const RomFileHeader& h, bool valid,
                    const std::string& problem) {
  JsonObject file;
  file.Add("path", path).Add("valid", valid);
  if (!problem.empty()) file.Add("problem", problem);
  file.Add("vendorId", Text(h.vendorId.data(), h.vendorId.size()))
      .Add("productId", Text(h.productId.data(), h.productId.size()))
      .Add("imageStart", Hex8(h.imageStart))
      .Add("imageEnd", Hex8(h.imageEnd))
      .Add("imageBase", Hex8(h.imageBase))
      .Add("regionMask", Hex8(h.regionMask));
  std::vector<JsonObject> regions;
  for (int i = 0; i < kRegionCount; ++i) {
    if (!(h.regionMask & kRegionMaskBits[i])) continue;
    std::string name;
    RegionName(i, name);
    JsonObject region;
    region.Add("index", static_cast<long long>(i))
        .Add("name", Text(name.data(), name.size()))
        .Add("version", FormatVersion(h.regions[i].version))
        .Add("start", Hex8(h.regions[i].start))
        .Add("end", Hex8(h.regions[i].end));
    regions.push_back(region);
  }
  file.Add("regions", regions);
  return file;
}

void PrintFile(const std::string& path, const RomFileHeader& h, std::int32_t result,
               const std::string& problem) {
  std::cout << path << ": " << (result == kRomFileOk ? "valid" : "not valid: " + problem) << "\n";
  if (result == kRomFileOpenFailed) return;
  std::cout << "  device:      " << Text(h.vendorId.data(), h.vendorId.size()) << " "
            << Text(h.productId.data(), h.productId.size()) << "\n"
            << "  range:       " << Hex8(h.imageStart) << " - " << Hex8(h.imageEnd) << "\n"
            << "  base:        " << Hex8(h.imageBase) << "\n"
            << "  region mask: " << Hex8(h.regionMask) << "\n";
  for (int i = 0; i < kRegionCount; ++i) {
    if (!(h.regionMask & kRegionMaskBits[i])) continue;
    std::string name;
    RegionName(i, name);
    std::cout << "  region " << i << " " << name << FormatVersion(h.regions[i].version) << "  "
              << Hex8(h.regions[i].start) << " - " << Hex8(h.regions[i].end) << "\n";
  }
}

std::string DefaultBackupName(const MainForm& form) {
  const std::time_t now = std::time(nullptr);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", std::localtime(&now));
  std::string product = form.DpProductLabel.text;
  for (char& c : product) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') c = '_';
  }
  return product + "-backup-" + stamp + ".zfw";
}

struct Outcome {
  int exitCode = kExitOk;
  JsonObject json;
};

void Finish(Outcome& outcome, const Session& session) {
  std::vector<JsonObject> messages;
  for (const auto& m : session.dialogs.messages()) {
    JsonObject message;
    message.Add("kind", m.kind == MessageKind::kError ? "error" : "information")
        .Add("text", m.text);
    messages.push_back(message);
  }
  outcome.json.Add("messages", messages);
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "romtool-cli: update, back up, verify and erase the firmware ROM of a NAVIR QOR-720KX or\n"
      "QOR-508 USB storage device from a terminal. It finds the first supported device at\n"
      "start, as the romtool window does, and reports each outcome with the window's own\n"
      "message and an exit code.",
      "romtool-cli"};
  app.footer(kExitCodesHelp);
  app.require_subcommand(1);
  bool json = false;
  app.add_flag("--json", json, "Print one JSON object on standard output and nothing else");

  std::string file, eraseStart, eraseEnd, backupFile;
  bool yes = false, noBackup = false, force = false;
  CLI::App* info = app.add_subcommand(
      "info",
      "Show the device as the window does (product, code, versions, update possibility, flags),\n"
      "and list every supported device attached with its SCSI address.");
  CLI::App* inspect = app.add_subcommand(
      "inspect",
      "Show a ROM image file's header (identity, range, base, regions with versions)\n"
      "and whether it is valid, and why not.");
  inspect->add_option("FILE", file, "The .zfw file")->required();
  CLI::App* update = app.add_subcommand(
      "update",
      "Load FILE, check it is meant for the device, save a backup of the device's\n"
      "current ROM, write FILE, wait for the device and read it back to compare.");
  update->add_option("FILE", file, "The .zfw file to write")->required();
  update->add_flag("--yes,-y", yes, "Do not ask before writing");
  update->add_flag("--no-backup", noBackup, "Do not save the device's current ROM first");
  update->add_option("--backup", backupFile,
                     "Where to save the backup (default: <product>-backup-<time>.zfw)");
  CLI::App* download = app.add_subcommand("download", "Read the device's ROM and save it as FILE.");
  download->add_option("FILE", file, "The .zfw file to save")->required();
  download->add_flag("--force,-f", force, "Replace FILE without asking when it exists");
  CLI::App* erase = app.add_subcommand(
      "erase",
      "Write 0xFF over the ROM from START to END (hexadecimal, no prefix; START < END).\n"
      "Whole 64 KiB blocks around the range are erased.");
  erase->add_option("START", eraseStart, "First address, hexadecimal")->required();
  erase->add_option("END", eraseEnd, "Last address, hexadecimal")->required();
  erase->add_flag("--yes,-y", yes, "Do not ask before erasing");
  CLI::App* verify = app.add_subcommand(
      "verify",
      "Load FILE, check it is meant for the device, read the device's ROM back and\n"
      "compare it with FILE. Nothing is written.");
  verify->add_option("FILE", file, "The .zfw file to compare with")->required();

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    app.exit(e);
    return kExitUsage;
  }

  TerminalOptions options;
  options.quiet = json;
  options.interactive = ::isatty(STDIN_FILENO) == 1;
  Outcome outcome;
  const std::string command = app.get_subcommands().front()->get_name();
  outcome.json.Add("command", command);

  if (inspect->parsed()) {
    auto image = std::make_unique<RomImage>();
    RomFileHeader header{};
    TerminalProgress quietProgress([] { return std::string(); });
    const std::int32_t r = LoadRomFile(std::filesystem::path(file), header, *image, quietProgress);
    const std::string problem = r == kRomFileBadHeader    ? HeaderProblem(header)
                                : r == kRomFileOpenFailed ? "the file cannot be opened"
                                : r != kRomFileOk ? "the file ends before its header or body"
                                                  : "";
    outcome.exitCode = r == kRomFileOk ? kExitOk : kExitFileUnreadable;
    if (r == kRomFileOk || r == kRomFileBadHeader || r == kRomFileReadFailed) {
      outcome.json.Add("file", FileJson(file, header, r == kRomFileOk, problem));
    } else {
      outcome.json.Add("file",
                       JsonObject().Add("path", file).Add("valid", false).Add("problem", problem));
    }
    if (!json) PrintFile(file, header, r, problem);
  } else {
    if (update->parsed() || erase->parsed()) options.assumeYes = yes;
    if (download->parsed()) options.assumeYes = force;
    // Nothing is read or written when nobody can say yes.
    if ((update->parsed() || erase->parsed()) && !yes && !options.interactive) {
      if (!json)
        std::cerr << "romtool-cli: " << command
                  << " changes the device's ROM: confirm with --yes\n";
      outcome.exitCode = kExitCancelled;
    } else {
      Session session(options);
      MainForm& form = *session.form;
      form.FormCreate();
      outcome.json.Add("device", DeviceJson(form));
      if (form.DeviceCount <= 0) {
        if (!json) std::cerr << "エラー: " << form.DpProductLabel.text << "\n";
        outcome.exitCode = kExitNoDevice;
      } else if (info->parsed()) {
        std::vector<std::string> lines;
        outcome.json.Add("attached", AttachedDevices(lines));
        if (!json) {
          PrintDevice(form);
          std::cout << "attached:\n";
          for (const auto& line : lines) std::cout << line << "\n";
        }
      } else if (download->parsed()) {
        TerminalOptions o = options;
        o.fileToSave = file;
        session.dialogs.SetOptions(o);
        form.FwDownloadButtonClick();
        outcome.exitCode = session.LastExitCode();
      } else if (erase->parsed()) {
        TerminalOptions o = options;
        o.eraseStart = eraseStart;
        o.eraseEnd = eraseEnd;
        session.dialogs.SetOptions(o);
        form.RomEraseButtonClick();
        outcome.exitCode = session.dialogs.addressError() ? kExitUsage : session.LastExitCode();
        if (session.dialogs.addressError())
          outcome.json.Add("message", *session.dialogs.addressError());
      } else {
        // update and verify: an optional backup, then Load with its identity check.
        bool ready = true;
        if (update->parsed() && !noBackup) {
          const std::string backup = backupFile.empty() ? DefaultBackupName(form) : backupFile;
          if (!json) std::cout << "Saving a backup of the device's ROM to " << backup << "\n";
          TerminalOptions o = options;
          o.fileToSave = backup;
          session.dialogs.SetOptions(o);
          form.FwDownloadButtonClick();
          outcome.json.Add("backup", backup);
          ready = session.LastMessage() == kDownloadComplete;
          if (!ready) outcome.exitCode = session.LastExitCode();
        }
        if (ready) {
          TerminalOptions o = options;
          o.fileToOpen = file;
          session.dialogs.SetOptions(o);
          form.FileLoadButtonClick();
          ready = session.LastMessage() == kLoadComplete && form.FwUpdateButton.enabled;
          if (!ready) outcome.exitCode = session.LastExitCode();
        }
        if (ready && update->parsed()) {
          form.FwUpdateButtonClick();
          outcome.exitCode = session.LastExitCode();
        } else if (ready) {
          // The read-back of an update ends with the update's own words; say what was done.
          TerminalOptions o = session.dialogs.Options();
          o.quiet = true;
          session.dialogs.SetOptions(o);
          form.VerifyLoadedFile();
          outcome.exitCode = session.LastExitCode();
          if (!json && outcome.exitCode == kExitOk) {
            std::cout << "The device's ROM matches " << file << "\n";
          } else if (!json) {
            std::cerr << "エラー: " << session.LastMessage() << "\n";
          }
        }
      }
      if (!session.dialogs.messages().empty()) outcome.json.Add("message", session.LastMessage());
      Finish(outcome, session);
    }
  }

  outcome.json.Add("exitCode", static_cast<long long>(outcome.exitCode))
      .Add("result", ExitCodeName(outcome.exitCode));
  if (json) std::cout << outcome.json.Text() << std::endl;
  return outcome.exitCode;
}

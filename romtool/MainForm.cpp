/*
 * Drives one device and one in-memory ROM image from button clicks: load a file, write it to the
 * device, read the device out to a file, or erase a range. FormCreate must run first, because it
 * allocates the image and binds DeviceOps, which the handlers use without checking. RomHeader,
 * RomImage and FwUpdOpenDialogFileName are shared by the operations and have to describe the same
 * file while Update is enabled, so whatever overwrites one of them disables Update first. Each
 * step returns early on failure, and its result reaches the operator through DispMsg.
 */
#include "MainForm.h"

#include <cstdio>
#include <cstring>
#include <filesystem>

#include "EraseAdr.h"
#include "romfile.h"

namespace {

// Limit for each WaitComplete call, after an update as well as after an erase.
constexpr std::int32_t kWaitTimeoutMs = 10000;
// Bits of RomHeader.regionMask. A region whose bit is clear is left out of the loaded file's
// version display.
constexpr std::uint32_t kRegionMaskBios = 0x1;
constexpr std::uint32_t kRegionMaskCardIf = 0x4;

// Folds ASCII letters only, so the bytes of multi-byte UTF-8 characters pass through unchanged,
// whatever the locale.
std::string Lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Eight digits and the terminating NUL fill the buffer exactly: 0x1A2B gives "00001A2B".
std::string Hex8(std::uint32_t value) {
  char text[9];
  std::snprintf(text, sizeof text, "%8.8X", value);
  return text;
}

// File names travel as UTF-8 text.
std::filesystem::path PathOf(const std::string& name) {
  // Going through u8string makes the path read the bytes as UTF-8. A plain std::string would be
  // taken in the platform's narrow encoding, which on Windows need not be UTF-8.
  return std::filesystem::path(std::u8string(name.begin(), name.end()));
}

// The error_code overload reports a failed lookup as false instead of throwing, so an unreachable
// path counts as a missing file.
bool FileExists(const std::string& name) {
  std::error_code error;
  return std::filesystem::exists(PathOf(name), error);
}

}  // namespace

std::string TrimProductName(const std::array<char, 16>& field) {
  char text[17];
  std::memcpy(text, field.data(), 16);
  // The field need not hold a NUL when all 16 bytes are used; the 17th byte ends the text in that
  // case.
  text[16] = '\0';
  for (int i = 15; i >= 0 && text[i] == ' '; --i) text[i] = '\0';
  return text;
}

// Takes the low nibble of each of the three low bytes and ignores the other bits: 0x00010203 gives
// 1*100 + 2*10 + 3 = 123, hence "1.23". A nibble above 9 carries into the next digit: 0x00010A00
// gives 200, hence "2.00".
std::string FormatVersion(std::uint32_t version, const std::string& decimalSeparator) {
  const std::uint32_t n =
      ((version >> 16) & 0xF) * 100 + ((version >> 8) & 0xF) * 10 + (version & 0xF);
  char fraction[3];
  std::snprintf(fraction, sizeof fraction, "%02u", n % 100);
  return std::to_string(n / 100) + decimalSeparator + fraction;
}

MainForm::MainForm(OperatorDialogs& dialogs, ProgressBar& progressBar,
                   std::vector<std::string> arguments)
    : dialogs_(dialogs), progressBar_(progressBar), arguments_(std::move(arguments)) {}

void MainForm::FormCreate() {
  CheckParam();
  DeviceCount = 0;
  DeviceOps = {};
  RomImage = std::make_unique<::RomImage>();
  ScanDevice();
}

void MainForm::FormClose() {
  if (DeviceCount > 0) DeviceOps.Close();
  RomImage.reset();
}

// Closes the gaps left by hidden buttons. With neither switch, the first block moves Erase to 104
// and Close to 144, then the second moves Close to 104. The download block has to come first,
// since the second one reads the position Erase ended up with. Positions are changed relative to
// their current values, so this is meant for one run on the initial layout.
void MainForm::CheckParam() {
  bool download = false, erase = false;
  for (const std::string& argument : arguments_) {
    const std::string switchName = Lower(argument);
    if (switchName == "download") {
      download = true;
    } else if (switchName == "erase") {
      erase = true;
    }
  }
  if (!download) {
    CloseButton.top = RomEraseButton.top;
    RomEraseButton.top = FwDownloadButton.top;
    FwDownloadButton.visible = false;
  }
  if (!erase) {
    CloseButton.top = RomEraseButton.top;
    RomEraseButton.visible = false;
  }
}

// Load stays enabled without a device, so that a file can still be inspected; Download and Erase
// need one. DeviceInfo filled here is what the later identity check, wait and verify decisions
// rely on.
void MainForm::ScanDevice() {
  DevBiosVerText = kUnknownVersion;
  DevAppVerText = kUnknownVersion;
  DeviceCount = OpenDevice();
  if (DeviceCount > 0) DeviceOps = BoundDeviceOps();
  if (DeviceCount <= 0) {
    FwDownloadButton.enabled = false;
    RomEraseButton.enabled = false;
  } else if (DeviceOps.ReadDeviceInfo(DeviceInfo)) {
    DpProductLabel.text = TrimProductName(DeviceInfo.productId);
    DpProductCodeLabel.text = Hex8(DeviceInfo.productCode);
    const std::uint32_t bios = DeviceInfo.regions[kRegionBios].version;
    DpBiosVerLabel.text =
        bios == kVersionAbsent ? kUnknownVersion : FormatVersion(bios, DecimalSeparator);
    DevBiosVerText = DpBiosVerLabel.text;
    const std::uint32_t cardIf = DeviceInfo.regions[kRegionCardIf].version;
    DpAppVerLabel.text =
        cardIf == kVersionAbsent ? kUnknownVersion : FormatVersion(cardIf, DecimalSeparator);
    DevAppVerText = DpAppVerLabel.text;
    if (DeviceInfo.canUpdate == 1) DpCanUpdateLabel.text = "更新が可能です.";
  }
  // No file has been loaded yet; FileLoadButtonClick is the place that enables Update.
  FwUpdateButton.enabled = false;
}

// Relies on ShowMessage being modal: the status word stays visible until the operator answers,
// then the bar and the status are cleared for the next operation.
void MainForm::DispMsg(const std::string& message, MessageKind kind) {
  SetStatus(kind == MessageKind::kError ? "エラー" : "完了");
  dialogs_.ShowMessage(message, kind);
  progressBar_.SetPosition(0);
  SetStatus("");
}

void MainForm::SetStatus(const char* text) {
  StatusEdit.text = text;
  dialogs_.RepaintStatus();
}

void MainForm::FileLoadButtonClick() {
  const std::optional<std::string> file = dialogs_.ChooseFileToOpen();
  if (!file) return;
  FwUpdOpenDialogFileName = *file;
  // The image, the header and the file Update compares with are about to change: Update
  // waits for a load that passes the identity check again.
  FwUpdateButton.enabled = false;
  if (!FileExists(*file)) {
    DispMsg("ファイルが見つかりませんでした.", MessageKind::kError);
    return;
  }
  SetStatus("読み込み中");
  if (LoadRomFile(PathOf(*file), RomHeader, *RomImage, progressBar_) != 0) {
    DispMsg("ファイルを読み出せませんでした.", MessageKind::kError);
    return;
  }
  // Without a device there is nothing to check the file against, so its own product name is shown
  // and Update stays disabled.
  if (DeviceCount <= 0) {
    DpProductLabel.text = TrimProductName(RomHeader.productId);
    DpProductCodeLabel.text = "????????";
  } else {
    // Both identifications must match the connected device. The product is compared as all 16 raw
    // bytes, not as the trimmed text on display.
    if (RomHeader.vendorId != DeviceInfo.vendorId || RomHeader.productId != DeviceInfo.productId) {
      DispMsg("この機器用のファイルではありません.", MessageKind::kError);
      return;
    }
    FwUpdateButton.enabled = true;
  }
  // Built from the saved device version rather than the label's current text, so loading a second
  // file shows "1.00 --> 1.20" again instead of a growing chain of arrows.
  if (RomHeader.regionMask & kRegionMaskBios) {
    DpBiosVerLabel.text = DevBiosVerText + " --> " +
                          FormatVersion(RomHeader.regions[kRegionBios].version, DecimalSeparator);
  }
  if (RomHeader.regionMask & kRegionMaskCardIf) {
    DpAppVerLabel.text = DevAppVerText + " --> " +
                         FormatVersion(RomHeader.regions[kRegionCardIf].version, DecimalSeparator);
  }
  DispMsg("ファイルの読み込みを完了しました.", MessageKind::kInformation);
}

// Three stages, the last two depending on flags the device reported: write, wait for completion,
// verify. Without verification, success is announced once the write and any required wait are
// done.
void MainForm::FwUpdateButtonClick() {
  const std::string question = DpProductLabel.text +
                               " のファームウェア更新を開始してよろしいですか？\n\n"
                               "\t更新が完了するまで USB ケーブルを抜いたり、\n"
                               "\t機器の電源を切らないでください.";
  if (!dialogs_.Confirm(question)) return;
  SetStatus("送信中");
  if (!DeviceOps.WriteRom(RomHeader.imageStart, RomHeader.imageEnd, RomHeader.imageBase, *RomImage,
                          progressBar_)) {
    DispMsg("機器への書き込みに失敗しました.", MessageKind::kError);
    return;
  }
  if (DeviceInfo.waitAfterWrite == 1) {
    SetStatus("更新中");
    if (!DeviceOps.WaitComplete(kWaitTimeoutMs, progressBar_)) {
      DispMsg("機器への書き込みが完了しません.", MessageKind::kError);
      return;
    }
  }
  // The wait above has to finish before this point, as verification reads the ROM that was just
  // written.
  if (DeviceInfo.verifyAfterUpdate != 1) {
    DispMsg("ファームウェアの更新を完了しました.", MessageKind::kInformation);
    return;
  }
  VerifyLoadedFile();
}

void MainForm::VerifyLoadedFile() {
  // Wipes the bytes just sent, so that the comparison cannot succeed on leftovers of the written
  // image. From here the image no longer holds the loaded file, which is why Update is disabled
  // before the read.
  RomImage->fill(0xFF);
  FwUpdateButton.enabled = false;
  SetStatus("受信中");
  if (!DeviceOps.ReadRom(RomHeader.imageStart, RomHeader.imageEnd, RomHeader.imageBase, *RomImage,
                         progressBar_)) {
    DispMsg("機器からの読み出しに失敗しました.", MessageKind::kError);
    return;
  }
  SetStatus("比較中");
  // Reads the file again by its remembered name. A mismatch means the device holds other data; any
  // remaining result is reported as a file that could not be read.
  const std::int32_t r =
      CompareRomFile(PathOf(FwUpdOpenDialogFileName), RomHeader, *RomImage, progressBar_);
  if (r == kRomFileOk) {
    DispMsg("ファームウェアの更新を完了しました.", MessageKind::kInformation);
  } else if (r == kRomFileMismatch) {
    DispMsg("正しく書き込みできませんでした.", MessageKind::kError);
  } else {
    DispMsg("ファイルを読み出せませんでした.", MessageKind::kError);
  }
}

void MainForm::FwDownloadButtonClick() {
  const std::optional<std::string> file = dialogs_.ChooseFileToSave();
  if (!file) return;
  // The question is asked only when the file exists; declining leaves the header, the image and
  // Update as they were.
  if (FileExists(*file) && !dialogs_.Confirm("上書きしますか？")) return;
  // The header and the image now describe the device, not a loaded file.
  FwUpdateButton.enabled = false;
  // The header comes first because it supplies the range and base for the read below.
  if (!BuildRomHeader(DeviceInfo, RomHeader)) {
    DispMsg("ヘッダ情報を作成できませんでした.", MessageKind::kError);
    return;
  }
  SetStatus("受信中");
  if (!DeviceOps.ReadRom(RomHeader.imageStart, RomHeader.imageEnd, RomHeader.imageBase, *RomImage,
                         progressBar_)) {
    DispMsg("機器からの読み出しに失敗しました.", MessageKind::kError);
    return;
  }
  SetStatus("保存中");
  // Reached only after a complete read, so a failed transfer never touches the chosen file.
  if (SaveRomFile(PathOf(*file), RomHeader, *RomImage, progressBar_) != 0) {
    DispMsg("ファイルに保存できませんでした.", MessageKind::kError);
  } else {
    DispMsg("ダウンロードを完了しました.", MessageKind::kInformation);
  }
}

// Erasing is an ordinary write of an image filled with 0xFF over EraseStart to EraseEnd, which the
// dialog sets.
void MainForm::RomEraseButtonClick() {
  if (!dialogs_.ShowEraseDialog()) return;
  RomImage->fill(0xFF);
  // The loaded file's image is gone.
  FwUpdateButton.enabled = false;
  // Rounds the start down to a multiple of the image size: with 512 KiB, 0x90000 gives 0x80000,
  // and anything below 0x80000 gives 0. The mask works only while kRomImageSize is a power of two.
  const std::uint32_t base = EraseStart < kRomImageSize ? 0 : EraseStart & ~(kRomImageSize - 1);
  SetStatus("送信中");
  if (!DeviceOps.WriteRom(EraseStart, EraseEnd, base, *RomImage, progressBar_)) {
    DispMsg("ＲＯＭの消去に失敗しました.", MessageKind::kError);
    return;
  }
  if (DeviceInfo.waitAfterWrite == 1) {
    SetStatus("イレース中");
    if (!DeviceOps.WaitComplete(kWaitTimeoutMs, progressBar_)) {
      DispMsg("ＲＯＭの消去が完了しません.", MessageKind::kError);
      return;
    }
  }
  DispMsg("ＲＯＭの消去を完了しました.", MessageKind::kInformation);
}

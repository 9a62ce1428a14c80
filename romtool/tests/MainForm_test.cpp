// The main window's logic with the real core and library logic on in-process emulated
// devices: start states, the command line, and every flow's texts and message.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>

#include "EraseAdr.h"
#include "MainForm.h"
#include "emulator/in_process_devices.h"
#include "progress_recorder.h"
#include "romfile.h"

namespace {

using emulator::CommandKind;
using emulator::Fault;
using emulator::FaultTrigger;
using emulator::QorDeviceConfig;
using emulator::QorModel;
using ::testing::ElementsAre;
namespace fs = std::filesystem;

// Answers the flows' dialogs from a script and records what the operator saw.
class ScriptedDialogs final : public OperatorDialogs {
 public:
  std::optional<std::string> ChooseFileToOpen() override { return Next(openAnswers, "open"); }
  std::optional<std::string> ChooseFileToSave() override { return Next(saveAnswers, "save"); }
  // Takes the status text at the moment of the message as well, because the flows clear the status
  // afterwards. Tests that clear `messages` leave statusDuringMessage alone, so its indexes then
  // no longer match; its last element still belongs to the last message.
  void ShowMessage(const std::string& text, MessageKind kind) override {
    messages.push_back({text, kind});
    statusDuringMessage.push_back(form->StatusEdit.text);
  }
  // Records the question before looking for an answer, so a question the script did not expect
  // still appears in the list.
  bool Confirm(const std::string& question) override {
    questions.push_back(question);
    return NextAnswer(confirmAnswers, "confirm");
  }
  // Does what the real dialog does on OK: it leaves the range in the shared EraseStart and
  // EraseEnd and returns true. An entry without a range is a cancel and changes neither value.
  bool ShowEraseDialog() override {
    if (eraseRanges.empty()) {
      ADD_FAILURE() << "unexpected erase dialog";
      return false;
    }
    const auto range = eraseRanges.front();
    eraseRanges.pop_front();
    if (!range) return false;
    EraseStart = range->first;
    EraseEnd = range->second;
    return true;
  }
  // One entry for each repaint the window asks for, so the list gives the sequence of texts the
  // operator could see, including the final empty one. A text set without a repaint does not show
  // up here.
  void RepaintStatus() override { statuses.push_back(form->StatusEdit.text); }

  // The comparison covers text and kind, so the right words shown with the wrong kind of box do
  // not match.
  struct Message {
    std::string text;
    MessageKind kind;
    friend bool operator==(const Message&, const Message&) = default;
  };

  // Not owned. It has to point at the living window before a flow runs, because ShowMessage and
  // RepaintStatus read through it unchecked. Tests that build their own window set it between the
  // constructor and FormCreate.
  MainForm* form = nullptr;
  // Answers are used from the front, one for each dialog. An entry of nullopt is an operator who
  // cancels; an empty queue means the dialog was not expected at all and fails the test.
  std::deque<std::optional<std::string>> openAnswers, saveAnswers;
  std::deque<bool> confirmAnswers;
  std::deque<std::optional<std::pair<std::uint32_t, std::uint32_t>>> eraseRanges;
  std::vector<Message> messages;
  std::vector<std::string> statuses, questions, statusDuringMessage;

 private:
  // An empty script is reported as a failure and then answered like a cancel, so the flow still
  // ends in an orderly way; calling front() on an empty deque would be undefined.
  static std::optional<std::string> Next(std::deque<std::optional<std::string>>& answers,
                                         const char* what) {
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected " << what << " dialog";
      return std::nullopt;
    }
    auto answer = answers.front();
    answers.pop_front();
    return answer;
  }
  // As Next, for yes/no boxes. The answer to an unexpected box is no, which keeps the flow from
  // going on to overwrite or write something.
  static bool NextAnswer(std::deque<bool>& answers, const char* what) {
    if (answers.empty()) {
      ADD_FAILURE() << "unexpected " << what << " box";
      return false;
    }
    const bool answer = answers.front();
    answers.pop_front();
    return answer;
  }
};

// AdvanceClock is a plain function with no state of its own, so it finds the clock through this
// pointer. A test whose own devices have to wait points it at their clock, and must point it back
// before the fixture is torn down, since that clock ends with its loop body.
emulator::ManualClock* g_clock = nullptr;
// Takes the place of a real sleep: the emulated time jumps ahead by the requested amount, so
// waiting for a device that never finishes reaches its time limit without the test really waiting.
void AdvanceClock(std::uint32_t ms) {
  g_clock->Advance(std::chrono::milliseconds(ms));
}

const ScriptedDialogs::Message Error(const std::string& text) {
  return {text, MessageKind::kError};
}
const ScriptedDialogs::Message Info(const std::string& text) {
  return {text, MessageKind::kInformation};
}

// Sets up the process-wide hooks (sleep function, hold folder, state folder) before a window
// exists, and gives each test its own devices, dialogs and scratch folder. The usual order in a
// test is AddDevice, Start, then scripted answers followed by a button click.
class MainFormTest : public ::testing::Test {
 protected:
  MainFormTest() {
    g_clock = &devices_.Clock();
    SetSleepFunction(AdvanceClock);
    // The process id keeps test programs that run at the same time apart. Within one program the
    // tests run one after another, and the destructor deletes the folder in between, so no backup
    // or history is carried over.
    dir_ = fs::temp_directory_path() / ("mainform-test-" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    // Device holds of this test program only: tests run side by side.
    SetDeviceHoldDirectory(dir_.string());
    // The window's backups and history go to the user's state folder: this test's own.
    SetStateFolder((dir_ / "state").string());
  }
  ~MainFormTest() override {
    // The window is closed while the devices and the clock still exist. A test that has already
    // closed it resets form_, so that it is not closed a second time here.
    if (form_) form_->FormClose();
    // g_clock points into devices_, which is destroyed right after this body; without the reset a
    // later sleep would reach a clock that is gone.
    SetSleepFunction(nullptr);
    fs::remove_all(dir_);
  }

  // The folder is passed through the environment variable of the platform, so it has to be set
  // before the window first writes a backup or a history line. The value stays set after the test,
  // and the next fixture replaces it.
  static void SetStateFolder(const std::string& folder) {
#ifdef _WIN32
    _putenv_s("LOCALAPPDATA", folder.c_str());
#else
    ::setenv("XDG_STATE_HOME", folder.c_str(), 1);
#endif
  }

  // The backups the window made, and the history's lines.
  std::vector<fs::path> Backups() const {
    std::vector<fs::path> found;
    std::error_code error;
    // With the error_code form a folder that does not exist gives an empty range instead of an
    // exception, so a test in which no backup was made gets an empty list.
    for (const auto& entry : fs::directory_iterator(dir_ / "state" / "romtool" / "backups", error))
      found.push_back(entry.path());
    return found;
  }
  std::vector<HistoryRecord> History() const {
    return ReadHistory(HistoryFilePath()).records;
  }

  // The reference stays with the test for injecting faults and counting commands. Devices are
  // added before Start, because that is where the window looks for them.
  emulator::QorDevice& AddDevice(const QorDeviceConfig& config = {}, int drive = 1) {
    return devices_.Add(config, drive);
  }

  // Creates the window logic (as the program's start does) with these arguments.
  MainForm& Start(std::vector<std::string> arguments = {"download", "erase"}) {
    // The devices must be attached before FormCreate searches for them, and dialogs_.form must be
    // set before anything can show a message or repaint the status.
    devices_.Attach();
    form_ = std::make_unique<MainForm>(dialogs_, progress_, std::move(arguments));
    dialogs_.form = form_.get();
    form_->FormCreate();
    return *form_;
  }

  // A ROM file for the device `product`, regions 0 and 2 at versions bios / cardIf (absent
  // when 0xFFFFFFFF), whose body is `fill` over `range` (inclusive).
  std::string MakeFile(const std::string& name, const std::string& product = "QOR-720KX",
                       std::uint32_t bios = 0x00010100, std::uint32_t cardIf = 0x00010100,
                       std::uint8_t fill = 0xA5,
                       std::pair<std::uint32_t, std::uint32_t> range = {0, 0x7FFFF}) {
    DeviceInfo info{};
    info.vendorId = {'N', 'A', 'V', 'I', 'R', ' ', ' ', ' '};
    // The name is padded with blanks to the full width of the field, the form TrimProductName
    // expects. `product` must not be longer than the field, since the copy below does not check.
    info.productId.fill(' ');
    std::copy(product.begin(), product.end(), info.productId.begin());
    // Every region starts out absent, so regions 0 and 2 are the only ones that can be present.
    for (RomRegion& r : info.regions) r = {kVersionAbsent, kVersionAbsent, kVersionAbsent};
    info.regions[0] = {bios, 0x00000, 0x0FFFF};
    info.regions[2] = {cardIf, 0x10000, 0x7FFFF};
    RomFileHeader header{};
    // Supplies the magic, mask bits and end mark a loadable file needs. Both regions together span
    // 0 to 0x7FFFF, which makes imageBase 0; with cardIf absent the span would be just 0 to
    // 0xFFFF.
    EXPECT_TRUE(BuildRomHeader(info, header));
    // The range replaces the computed span after the header is built, while the regions and
    // imageBase 0 stay. The body is therefore taken from the image at index range.first, and a
    // bios-only file still carries 0x80000 bytes by default.
    header.imageStart = range.first;
    header.imageEnd = range.second;
    // The image covers 0x80000 bytes, half a megabyte, so it is put on the heap.
    auto image = std::make_unique<RomImage>();
    image->fill(fill);
    ProgressRecorder progress;
    const fs::path path = dir_ / name;
    EXPECT_EQ(SaveRomFile(path, header, *image, progress), 0);
    return path.string();
  }

  // Queues the answer and clicks, so the name is used up by this one click. It needs the window
  // made by Start; tests with a local window script their own dialogs.
  void Load(const std::string& file) {
    dialogs_.openAnswers.push_back(file);
    form_->FileLoadButtonClick();
  }

  // Members are destroyed in reverse order, so form_ goes before the progress recorder, the
  // dialogs and the devices it was working with. Moving form_ up would turn that round.
  emulator::InProcessDevices devices_;
  ScriptedDialogs dialogs_;
  ProgressRecorder progress_;
  std::unique_ptr<MainForm> form_;
  fs::path dir_;
};

// --- Text conversions

TEST(MainFormText, FormatVersion) {
  // The expected texts take the low four bits of each of the three lower bytes as digits worth
  // 100, 10 and 1, and ignore the top byte. 0x12345678 gives 4, 6 and 8, so 468 or "4.68";
  // 0x00FFFFFF gives 1500 + 150 + 15 = 1665, or "16.65", as the digits carry over.
  const std::pair<std::uint32_t, std::string> cases[] = {
      {0x00010203, "1.23"},  {0x00000105, "0.15"}, {0, "0.00"},           {0x00090909, "9.99"},
      {0x000A0000, "10.00"}, {0x12345678, "4.68"}, {0x00FFFFFF, "16.65"}, {0xFFFFFFFF, "16.65"},
  };
  for (const auto& [version, text] : cases)
    EXPECT_EQ(FormatVersion(version), text) << std::hex << version;
  // The second argument replaces the point between the whole number and the two decimals.
  EXPECT_EQ(FormatVersion(0x00010203, ","), "1,23");
}

TEST(MainFormText, TrimProductName) {
  // Copies exactly 16 characters without a terminator, as in a device's identity field, so each
  // text below must be at least that long.
  auto Field = [](const std::string& bytes) {
    std::array<char, 16> field;
    std::copy_n(bytes.begin(), 16, field.begin());
    return field;
  };
  // Blanks are cut at the end only, and the name stops at the first zero byte. That case gives its
  // length of 16 explicitly, because a string made from the bare literal would already end at the
  // zero. The last case fills the field completely and has no terminator to find.
  const std::pair<std::string, std::string> cases[] = {
      {"QOR-720KX       ", "QOR-720KX"}, {" QOR-508        ", " QOR-508"},
      {"                ", ""},          {std::string("QOR\0-720KX      ", 16), "QOR"},
      {"A B             ", "A B"},       {"0123456789ABCDEF", "0123456789ABCDEF"},
  };
  for (const auto& [field, text] : cases) {
    EXPECT_EQ(TrimProductName(Field(field)), text) << field;
  }
}

// --- Start

TEST_F(MainFormTest, CommandLineSwitchesPlaceTheButtons) {
  struct Case {
    std::vector<std::string> arguments;
    int downloadTop;
    bool downloadVisible;
    int eraseTop;
    bool eraseVisible;
    int closeTop;
  };
  // Rows are 40 apart from 104 on. A visible button takes the next row; a hidden one is placed
  // there too but leaves the row free for its successor. With "erase" alone, both Download
  // (hidden) and Erase stand at 104 and Close at 144. Switches match as whole words in either
  // case, and a repeated one counts once.
  const Case cases[] = {
      {{"download", "erase"}, 104, true, 144, true, 184},
      {{"download"}, 104, true, 144, false, 144},
      {{"erase"}, 104, false, 104, true, 144},
      {{}, 104, false, 104, false, 104},
      {{"DOWNLOAD"}, 104, true, 144, false, 144},
      {{"erase", "Download"}, 104, true, 144, true, 184},
      {{"-erase", "/download"}, 104, false, 104, false, 104},
      {{"erase", "erase", "ERASE"}, 104, false, 104, true, 144},
      {{"downloads", "erase "}, 104, false, 104, false, 104},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.arguments));
    // CheckParam works on the arguments alone, so no device is attached and FormCreate is not
    // called.
    MainForm form(dialogs_, progress_, c.arguments);
    form.CheckParam();
    EXPECT_EQ(form.FileLoadButton.top, 24);
    EXPECT_EQ(form.FwUpdateButton.top, 64);
    EXPECT_EQ(form.FwDownloadButton.top, c.downloadTop);
    EXPECT_EQ(form.FwDownloadButton.visible, c.downloadVisible);
    EXPECT_EQ(form.RomEraseButton.top, c.eraseTop);
    EXPECT_EQ(form.RomEraseButton.visible, c.eraseVisible);
    EXPECT_EQ(form.CloseButton.top, c.closeTop);
    EXPECT_TRUE(form.CloseButton.visible);
  }
}

TEST_F(MainFormTest, StartWithoutBackendOrDeviceShowsTheDesignedTexts) {
  // Two ways to find nothing: first the platform is not supported at all, then it is, but the one
  // device present is of a model the program does not look for.
  for (bool backend : {false, true}) {
    SCOPED_TRACE(backend ? "no device" : "no backend");
    emulator::InProcessDevices devices;
    devices.Add(
        [] {
          QorDeviceConfig other;
          other.model = QorModel::kCustom;
          return other;
        }(),
        1);
    devices.Platform().SetSupported(backend);
    devices.Attach();
    MainForm form(dialogs_, progress_, {"download", "erase"});
    dialogs_.form = &form;
    form.FormCreate();
    EXPECT_EQ(form.DeviceCount, 0);
    // With no device the operation pointers stay null, so nothing may be called through DeviceOps;
    // the disabled Update, Download and Erase buttons go with that.
    EXPECT_EQ(form.DeviceOps.Close, nullptr);
    EXPECT_EQ(form.DeviceOps.ReadRom, nullptr);
    EXPECT_EQ(form.DpProductLabel.text, "製品が見つかりません");
    EXPECT_EQ(form.DpProductCodeLabel.text, "製品が見つかりません");
    EXPECT_EQ(form.DpBiosVerLabel.text, "?.??");
    EXPECT_EQ(form.DpAppVerLabel.text, "?.??");
    EXPECT_EQ(form.DpCanUpdateLabel.text, "更新はできません");
    EXPECT_TRUE(form.FileLoadButton.enabled);
    EXPECT_FALSE(form.FwUpdateButton.enabled);
    EXPECT_FALSE(form.FwDownloadButton.enabled);
    EXPECT_FALSE(form.RomEraseButton.enabled);
    EXPECT_TRUE(form.CloseButton.enabled);
    // Without a backend the search ends before a single drive is opened.
    EXPECT_EQ(devices.Platform().openedDrives().size(), backend ? 62u : 0u);
    form.FormClose();  // no device: nothing to close
    // FormClose also gives up the image buffer, so RomImage must not be used after it.
    EXPECT_EQ(form.RomImage, nullptr);
  }
  EXPECT_TRUE(dialogs_.messages.empty());
}

TEST_F(MainFormTest, StartWithADeviceShowsWhatItReports) {
  QorDeviceConfig config;
  config.productCode = 0x1A2B;
  config.bios.version = 0x00010203;
  config.cardInterface.version = 0xFFFFFFFF;
  AddDevice(config);
  MainForm& form = Start();
  EXPECT_EQ(form.DeviceCount, 1);
  EXPECT_NE(form.DeviceOps.WaitComplete, nullptr);
  EXPECT_EQ(form.DpProductLabel.text, "QOR-720KX");
  EXPECT_EQ(form.DpProductCodeLabel.text, "00001A2B");
  EXPECT_EQ(form.DpBiosVerLabel.text, "1.23");
  EXPECT_EQ(form.DevBiosVerText, "1.23");
  EXPECT_EQ(form.DpAppVerLabel.text, "?.??");
  EXPECT_EQ(form.DevAppVerText, "?.??");
  EXPECT_EQ(form.DpCanUpdateLabel.text, "更新が可能です.");
  // Update needs a loaded file as well as a device; Download and Erase are available from the
  // start.
  EXPECT_FALSE(form.FwUpdateButton.enabled);
  EXPECT_TRUE(form.FwDownloadButton.enabled);
  EXPECT_TRUE(form.RomEraseButton.enabled);
  // The volume stays locked for as long as the connection is open; the unlock is counted after
  // closing.
  EXPECT_TRUE(devices_.Platform().VolumeLocked(1));

  // Closing the window closes the connection once.
  form.FormClose();
  // Dropping the window here keeps the fixture's destructor from calling FormClose again, so the
  // single unlock request and the zero open handles belong to the one close above.
  form_.reset();
  EXPECT_EQ(devices_.Platform().UnlockRequests(1), 1);
  EXPECT_EQ(devices_.Platform().OpenHandleCount(), 0);
}

TEST_F(MainFormTest, DeviceWhoseInformationCannotBeReadKeepsTheDesignedTexts) {
  // Only the first read of the information fails, the one made at the start. The device still
  // counts as found, so Download and Erase are enabled although the labels show nothing about it.
  AddDevice().InjectFault(FaultTrigger::Nth(CommandKind::kInfoRead, 1), Fault::HostFailure());
  MainForm& form = Start();
  EXPECT_EQ(form.DeviceCount, 1);
  EXPECT_EQ(form.DpProductLabel.text, "製品が見つかりません");
  EXPECT_EQ(form.DpBiosVerLabel.text, "?.??");
  EXPECT_EQ(form.DpCanUpdateLabel.text, "更新はできません");
  EXPECT_TRUE(form.FwDownloadButton.enabled);
  EXPECT_TRUE(form.RomEraseButton.enabled);
  EXPECT_FALSE(form.FwUpdateButton.enabled);
}

TEST_F(MainFormTest, ProductCodeInEightUpperCaseDigits) {
  QorDeviceConfig config;
  config.productCode = 0xFFFFFFFF;
  // With no flag set the label says that updating is not possible; the default configuration of
  // the other tests gives the opposite text.
  config.flagWord = 0;
  AddDevice(config);
  MainForm& form = Start();
  EXPECT_EQ(form.DpProductCodeLabel.text, "FFFFFFFF");
  EXPECT_EQ(form.DpCanUpdateLabel.text, "更新はできません");
}

// --- Load

TEST_F(MainFormTest, LoadChecksTheFileAgainstTheDevice) {
  AddDevice();
  MainForm& form = Start();
  Load(MakeFile("good.zfw"));
  // The status reaches "完了" before the message box and is cleared after it, which is why the check
  // below finds "完了" still showing during the message.
  EXPECT_THAT(dialogs_.statuses, ElementsAre("読み込み中", "完了", ""));
  EXPECT_THAT(dialogs_.messages, ElementsAre(Info("ファイルの読み込みを完了しました.")));
  EXPECT_EQ(dialogs_.statusDuringMessage.back(), "完了");
  EXPECT_TRUE(form.FwUpdateButton.enabled);
  // The device's version stands on the left and the file's on the right: MakeFile's default
  // 0x00010100 reads as 1.10.
  EXPECT_EQ(form.DpBiosVerLabel.text, "1.00 --> 1.10");
  EXPECT_EQ(form.DpAppVerLabel.text, "1.00 --> 1.10");
  EXPECT_EQ(form.DpProductLabel.text, "QOR-720KX");
  EXPECT_EQ(progress_.position, 0);
  // The file's imageBase is 0, so the index into the image is the ROM address itself.
  EXPECT_EQ((*form.RomImage)[0x12345], 0xA5);
}

TEST_F(MainFormTest, LoadFailuresEachGiveTheirOneMessage) {
  AddDevice();
  MainForm& form = Start();
  const std::string bad = (dir_ / "bad.zfw").string();
  // At 14 bytes the text is shorter than the 256-byte header, so the load fails while reading.
  std::ofstream(bad) << "not a rom file";
  struct Case {
    std::string file;
    std::vector<std::string> statuses;
    std::string message;
  };
  // The status sequence shows how far each load got: a missing file is refused before "読み込み中"
  // appears, while the other two are opened first. The QOR-508 file is well formed and fails only
  // on its product name.
  const Case cases[] = {
      {(dir_ / "missing.zfw").string(), {"エラー", ""}, "ファイルが見つかりませんでした."},
      {bad, {"読み込み中", "エラー", ""}, "ファイルを読み出せませんでした."},
      {MakeFile("other.zfw", "QOR-508"),
       {"読み込み中", "エラー", ""},
       "この機器用のファイルではありません."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    dialogs_.statuses.clear();
    dialogs_.messages.clear();
    Load(c.file);
    EXPECT_EQ(dialogs_.statuses, c.statuses);
    EXPECT_THAT(dialogs_.messages, ElementsAre(Error(c.message)));
    EXPECT_FALSE(form.FwUpdateButton.enabled);
    // After a failed load the label shows the device's version alone, without an arrow to a file
    // that was not accepted.
    EXPECT_EQ(form.DpBiosVerLabel.text, "1.00");
    EXPECT_EQ(form.DpProductLabel.text, "QOR-720KX");
  }
}

TEST_F(MainFormTest, VersionLabelsFollowTheFilesRegionMask) {
  AddDevice();
  MainForm& form = Start();
  Load(MakeFile("both.zfw", "QOR-720KX", 0x00010200, 0x00010300));
  EXPECT_EQ(form.DpBiosVerLabel.text, "1.00 --> 1.20");
  EXPECT_EQ(form.DpAppVerLabel.text, "1.00 --> 1.30");
  // The absent region 2 has no mask bit in this file, so the load writes only the BIOS label.
  Load(MakeFile("bios-only.zfw", "QOR-720KX", 0x00020000, kVersionAbsent));
  EXPECT_EQ(form.DpBiosVerLabel.text, "1.00 --> 2.00");
  EXPECT_EQ(form.DpAppVerLabel.text, "1.00 --> 1.30");  // the first file's arrow stays
}

TEST_F(MainFormTest, LoadWithoutADeviceShowsTheFilesIdentity) {
  MainForm& form = Start();
  Load(MakeFile("any.zfw", "QOR-508"));
  EXPECT_EQ(form.DpProductLabel.text, "QOR-508");
  EXPECT_EQ(form.DpProductCodeLabel.text, "????????");
  EXPECT_EQ(form.DpBiosVerLabel.text, "?.?? --> 1.10");
  EXPECT_EQ(form.DpAppVerLabel.text, "?.?? --> 1.10");
  EXPECT_FALSE(form.FwUpdateButton.enabled);
  EXPECT_THAT(dialogs_.messages, ElementsAre(Info("ファイルの読み込みを完了しました.")));
}

// --- Cancelling any dialog

TEST_F(MainFormTest, CancellingAnyDialogEndsTheFlowSilently) {
  AddDevice();
  MainForm& form = Start();
  const std::string existing = MakeFile("existing.zfw");
  // Update has to be enabled first, otherwise its confirmation could not be reached and refused
  // below.
  Load(existing);
  dialogs_.messages.clear();
  dialogs_.statuses.clear();
  const std::string before = form.DpBiosVerLabel.text;

  dialogs_.openAnswers.push_back(std::nullopt);
  form.FileLoadButtonClick();
  EXPECT_TRUE(form.FwUpdateButton.enabled);
  dialogs_.confirmAnswers.push_back(false);
  form.FwUpdateButtonClick();
  dialogs_.saveAnswers.push_back(std::nullopt);
  form.FwDownloadButtonClick();
  // The name belongs to an existing file, so this flow takes two answers: the name, then the
  // refusal to overwrite.
  dialogs_.saveAnswers.push_back(existing);
  dialogs_.confirmAnswers.push_back(false);  // do not overwrite
  form.FwDownloadButtonClick();
  dialogs_.eraseRanges.push_back(std::nullopt);
  form.RomEraseButtonClick();

  EXPECT_TRUE(dialogs_.messages.empty());
  EXPECT_TRUE(dialogs_.statuses.empty());
  EXPECT_EQ(form.StatusEdit.text, "");
  EXPECT_EQ(form.DpBiosVerLabel.text, before);
  EXPECT_TRUE(form.FwUpdateButton.enabled);
  EXPECT_EQ(devices_.Device(0).Occurrences(CommandKind::kRomWrite), 0u);
  // No ROM read either: Download settles the file name and the overwrite question before it sends
  // a ROM command to the device.
  EXPECT_EQ(devices_.Device(0).Occurrences(CommandKind::kRomRead), 0u);
  // Exactly two questions, in this order: cancelling the file choosers or the erase dialog asks
  // nothing more.
  EXPECT_THAT(dialogs_.questions,
              ElementsAre(::testing::StartsWith("QOR-720KX のファームウェア"), "上書きしますか？"));
}

// --- Update

TEST_F(MainFormTest, UpdateWritesWaitsReadsBackAndCompares) {
  emulator::QorDevice& device = AddDevice();
  MainForm& form = Start();
  Load(MakeFile("new.zfw"));
  dialogs_.statuses.clear();
  dialogs_.messages.clear();
  dialogs_.confirmAnswers.push_back(true);
  form.FwUpdateButtonClick();
  EXPECT_EQ(dialogs_.questions.back(),
            "QOR-720KX のファームウェア更新を開始してよろしいですか？\n\n"
            "\t更新が完了するまで USB ケーブルを抜いたり、\n\t機器の電源を切らないでください.");
  // The device's ROM is read and saved as a backup first.
  EXPECT_THAT(dialogs_.statuses,
              ElementsAre("受信中", "保存中", "送信中", "更新中", "受信中", "比較中", "完了", ""));
  EXPECT_THAT(dialogs_.messages, ElementsAre(Info("ファームウェアの更新を完了しました.")));
  EXPECT_FALSE(form.FwUpdateButton.enabled);  // after the read-back, until the next load
  // The file covers the entire ROM with 0xA5, so one other byte anywhere would be an error.
  EXPECT_TRUE(std::all_of(device.Rom().begin(), device.Rom().end(),
                          [](std::uint8_t b) { return b == 0xA5; }));
  EXPECT_EQ(progress_.position, 0);
  const std::vector<fs::path> backups = Backups();
  ASSERT_EQ(backups.size(), 1u);
  // A backup is a full ROM file: the 256-byte header and all 0x80000 bytes, whatever range the
  // update writes.
  EXPECT_EQ(fs::file_size(backups[0]), 256u + 0x80000u);
  EXPECT_EQ(form.LastReport.backup, backups[0]);
  const std::vector<HistoryRecord> history = History();
  ASSERT_EQ(history.size(), 2u);
  // The backup gets its own record before the update's, and the update's record names the same
  // file, so the history leads from an update to the file that undoes it.
  EXPECT_EQ(history[0].operation, "backup");
  EXPECT_EQ(history[1].operation, "update");
  EXPECT_EQ(history[1].backup, Utf8OfPath(backups[0]));
  EXPECT_EQ(history[1].result, "ok");
}

TEST_F(MainFormTest, UpdateOfADeviceThatAsksNeitherWaitNorReadBackIsCheckedAllTheSame) {
  QorDeviceConfig config;
  config.flagWord = 0;  // programs at once, asks for nothing
  emulator::QorDevice& device = AddDevice(config);
  MainForm& form = Start();
  Load(MakeFile("new.zfw"));
  dialogs_.statuses.clear();
  dialogs_.messages.clear();
  dialogs_.confirmAnswers.push_back(true);
  form.FwUpdateButtonClick();
  EXPECT_THAT(dialogs_.statuses,
              ElementsAre("受信中", "保存中", "送信中", "更新中", "受信中", "比較中", "完了", ""));
  EXPECT_THAT(dialogs_.messages, ElementsAre(Info("ファームウェアの更新を完了しました.")));
  EXPECT_EQ(device.Commits().size(), 1u);
  // The flags ask for neither a wait nor a read-back, yet the status is polled and the statuses
  // above include the second "受信中" and "比較中".
  EXPECT_GT(device.Occurrences(CommandKind::kStatusRead), 0u);
}

TEST_F(MainFormTest, UpdateFailuresEachGiveTheirOneMessage) {
  struct Case {
    const char* what;
    FaultTrigger trigger;
    Fault fault;
    std::string message;
    // True for a failure before the read-back, which leaves the loaded image in place for another
    // try. From the read-back on, Update needs a new load.
    bool updateStaysEnabled;
  };
  // The read numbers follow from 16 chunks read twice each. The backup takes reads 1 to 32, so
  // read 34 is the second read of the read-back's first chunk, and read 39 is the first read of
  // its fourth. From there on both reads of a chunk are flipped alike, so they agree with each
  // other and the comparison with the file fails.
  const Case cases[] = {
      {"a chunk fails", FaultTrigger::Nth(CommandKind::kRomWrite, 3), Fault::HostFailure(),
       "機器への書き込みに失敗しました.", true},
      {"the commit fails", FaultTrigger::Nth(CommandKind::kCommit, 1),
       Fault::CheckCondition(5, 0x26, 0), "機器への書き込みに失敗しました.", true},
      {"programming never ends", FaultTrigger::Nth(CommandKind::kCommit, 1), Fault::NeverFinish(),
       "機器への書き込みが完了しません.", true},
      {"the device reports failure", FaultTrigger::From(CommandKind::kStatusRead, 1),
       Fault::StatusFailureBits(0x20000), "機器への書き込みが完了しません.", true},
      // The ROM is read (16 chunks, each twice) before anything is written: reads 1-32.
      {"the backup cannot be read", FaultTrigger::Nth(CommandKind::kRomRead, 2),
       Fault::HostFailure(), "バックアップを保存できませんでした. 機器には何も書き込んでいません.",
       true},
      {"the read-back fails", FaultTrigger::Nth(CommandKind::kRomRead, 34), Fault::HostFailure(),
       "機器からの読み出しに失敗しました.", false},
      // A byte flipped in one read only is read again; one the device gives every time is
      // what it holds.
      {"the read-back differs in one byte", FaultTrigger::From(CommandKind::kRomRead, 39),
       Fault::FlipByte(100), "正しく書き込みできませんでした.", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Fresh devices for each case, so the counts in the triggers start at 1 again.
    emulator::InProcessDevices devices;
    // The waits must advance the clock of these devices. With the fixture's clock the emulated
    // time would stand still here, and the wait for a commit that never finishes could not run
    // out.
    g_clock = &devices.Clock();
    devices.Add({}, 1).InjectFault(c.trigger, c.fault);
    devices.Attach();
    ScriptedDialogs dialogs;
    MainForm form(dialogs, progress_, {});
    dialogs.form = &form;
    form.FormCreate();
    dialogs.openAnswers.push_back(MakeFile("update.zfw"));
    form.FileLoadButtonClick();
    dialogs.messages.clear();
    dialogs.confirmAnswers.push_back(true);
    form.FwUpdateButtonClick();
    // One error, which names the backup to restore once there is one.
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].kind, MessageKind::kError);
    EXPECT_THAT(dialogs.messages[0].text, ::testing::StartsWith(c.message));
    // The flow has ended by now, so this is the state in which the operator finds the button after
    // the message.
    EXPECT_EQ(form.FwUpdateButton.enabled, c.updateStaysEnabled);
    EXPECT_EQ(form.StatusEdit.text, "");
    EXPECT_EQ(progress_.position, 0);
    form.FormClose();
  }
  // The last case's clock is gone, and g_clock must not keep pointing at it.
  g_clock = &devices_.Clock();
}

TEST_F(MainFormTest, UpdateWritesAndComparesWhatWasLoaded) {
  emulator::QorDevice& device = AddDevice();
  MainForm& form = Start();
  const std::string file = MakeFile("moving.zfw");
  Load(file);
  // A file changed after its load is not what was checked: what was loaded is written.
  MakeFile("moving.zfw", "QOR-720KX", 0x00010100, 0x00010100, 0x5A);
  dialogs_.messages.clear();
  dialogs_.confirmAnswers.push_back(true);
  form.FwUpdateButtonClick();
  EXPECT_THAT(dialogs_.messages, ElementsAre(Info("ファームウェアの更新を完了しました.")));
  // The second MakeFile filled the same path with 0x5A, so that value here would mean the file had
  // been read again for the write.
  EXPECT_EQ(device.Rom()[0x1234], 0xA5);
}

// --- Download

TEST_F(MainFormTest, DownloadSavesAFileThatLoadsAgain) {
  emulator::QorDevice& device = AddDevice();
  std::vector<std::uint8_t> rom(0x80000);
  // The low byte of i * 7 goes through all 256 values before it repeats, so neighbours differ and
  // a shift by less than 256 bytes shows; rom[37], for example, is 259 - 256 = 3.
  for (std::size_t i = 0; i < rom.size(); ++i) rom[i] = static_cast<std::uint8_t>(i * 7);
  // Puts the pattern straight into the emulated ROM, without any command the window would send.
  ASSERT_TRUE(device.WriteRom(0, rom));
  MainForm& form = Start();
  const std::string file = (dir_ / "backup.zfw").string();
  dialogs_.saveAnswers.push_back(file);
  form.FwDownloadButtonClick();
  EXPECT_TRUE(dialogs_.questions.empty());  // a new name: no overwrite question
  EXPECT_THAT(dialogs_.statuses, ElementsAre("受信中", "保存中", "完了", ""));
  EXPECT_THAT(dialogs_.messages, ElementsAre(Info("ダウンロードを完了しました.")));
  EXPECT_EQ(fs::file_size(file), 256u + 0x80000u);

  // The backup is accepted by Load for the same device, and restores the same bytes.
  Load(file);
  EXPECT_THAT(dialogs_.messages.back(), Info("ファイルの読み込みを完了しました."));
  EXPECT_TRUE(form.FwUpdateButton.enabled);
  // The header built from the device starts at 0 with base 0, so the image lines up with the ROM
  // from its first byte.
  EXPECT_TRUE(std::equal(rom.begin(), rom.end(), form.RomImage->begin()));

  // Downloading over it asks first.
  dialogs_.saveAnswers.push_back(file);
  dialogs_.confirmAnswers.push_back(true);
  form.FwDownloadButtonClick();
  // Neither the first download nor the load asked anything, so this is the only question so far.
  EXPECT_THAT(dialogs_.questions, ElementsAre("上書きしますか？"));
  EXPECT_THAT(dialogs_.messages.back(), Info("ダウンロードを完了しました."));
  // The header and the image now describe the device: Update waits for a new load.
  EXPECT_FALSE(form.FwUpdateButton.enabled);
}

TEST_F(MainFormTest, DownloadFailures) {
  struct Case {
    const char* what;
    QorDeviceConfig config;
    std::optional<Fault> readFault;
    std::string message;
  };
  // The device answers, but without the magic its regions are not taken over, and BuildRomHeader
  // returns false when no region is present.
  QorDeviceConfig noRegions;
  noRegions.infoMagic = 0;  // the information block gives no regions
  const Case cases[] = {
      {"no region to build a header from", noRegions, std::nullopt,
       "ヘッダ情報を作成できませんでした."},
      {"the read fails", {}, Fault::HostFailure(), "機器からの読み出しに失敗しました."},
      {"the information block was not read", {}, std::nullopt, "機器の情報を読み出せませんでした."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emulator::InProcessDevices devices;
    emulator::QorDevice& device = devices.Add(c.config, 1);
    if (c.readFault) device.InjectFault(FaultTrigger::Nth(CommandKind::kRomRead, 3), *c.readFault);
    // The message picks out the third case. The fault covers every information read from the first
    // on, because a single failure at the start could be made good by a later read in the flow.
    if (c.message == "機器の情報を読み出せませんでした.")
      device.InjectFault(FaultTrigger::From(CommandKind::kInfoRead, 1), Fault::HostFailure());
    devices.Attach();
    ScriptedDialogs dialogs;
    MainForm form(dialogs, progress_, {"download"});
    dialogs.form = &form;
    form.FormCreate();
    const fs::path file = dir_ / "never.zfw";
    dialogs.saveAnswers.push_back(file.string());
    form.FwDownloadButtonClick();
    EXPECT_THAT(dialogs.messages, ElementsAre(Error(c.message)));
    // The name is new, so no overwrite question comes up, and a failed download must not leave a
    // file behind under it.
    EXPECT_FALSE(fs::exists(file));
    form.FormClose();
  }
}

TEST_F(MainFormTest, DownloadThatCannotSaveKeepsTheExistingFile) {
  AddDevice();
  MainForm& form = Start();
  // The folder does not exist, so the ROM is read but the file cannot be created.
  dialogs_.saveAnswers.push_back((dir_ / "no-such-dir" / "backup.zfw").string());
  form.FwDownloadButtonClick();
  EXPECT_THAT(dialogs_.messages, ElementsAre(Error("ファイルに保存できませんでした.")));
}

// Every byte of a file's range, and nothing else, changes on the device.
TEST_F(MainFormTest, UpdateWritesExactlyTheFilesRange) {
  struct Case {
    const char* what;
    std::uint32_t start, end;
  };
  // Ends are inclusive. The second case is 0x10001 bytes long and reaches one byte into the second
  // 64 KiB block: 0x10000 must become 0xA5 while 0x10001 keeps its old value. The third has a
  // partial block at both ends, where the neighbouring bytes have to survive.
  const Case cases[] = {
      {"inside one block", 0x100, 0x1FF},
      {"ending on a block's first byte", 0x0, 0x10000},
      {"across blocks, both ends partial", 0x18001, 0x3FFFE},
      {"whole blocks", 0x20000, 0x3FFFF},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emulator::InProcessDevices devices;
    g_clock = &devices.Clock();
    QorDeviceConfig config;
    // Neither the file's 0xA5 nor the 0xFF of an erased byte, so a byte outside the range that was
    // written or erased by mistake is noticed.
    config.romFill = 0x3C;
    emulator::QorDevice& device = devices.Add(config, 1);
    devices.Attach();
    ScriptedDialogs dialogs;
    MainForm form(dialogs, progress_, {});
    dialogs.form = &form;
    form.FormCreate();
    dialogs.openAnswers.push_back(
        MakeFile("part.zfw", "QOR-720KX", 0x00010100, 0x00010100, 0xA5, {c.start, c.end}));
    ASSERT_EQ(form.FileLoadButtonClick(), Outcome::kLoaded);
    dialogs.confirmAnswers.push_back(true);
    EXPECT_EQ(form.FwUpdateButtonClick(), Outcome::kUpdated);
    EXPECT_EQ(dialogs.messages.back(), Info("ファームウェアの更新を完了しました."));
    // Stops at the first wrong address, as a range that is off could otherwise report up to half a
    // million bytes.
    for (std::uint32_t a = 0; a < 0x80000; ++a) {
      ASSERT_EQ(device.Rom()[a], a >= c.start && a <= c.end ? 0xA5 : 0x3C) << std::hex << a;
    }
    form.FormClose();
  }
  g_clock = &devices_.Clock();
}

// Flags that come from no block say nothing about the device: nothing is written.
TEST_F(MainFormTest, WritesNeedTheInformationBlock) {
  struct Case {
    const char* what;
    std::optional<Fault> infoFault;  // on every information read
    bool badMagic;
  };
  const Case cases[] = {
      {"the block cannot be read", Fault::HostFailure(), false},
      {"reads of the block never agree", Fault::ShortTransfer(0), false},
      {"the block has no magic", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emulator::InProcessDevices devices;
    g_clock = &devices.Clock();
    QorDeviceConfig config;
    // Unlike the two faults, this lets the block be read; only its content is not recognised.
    if (c.badMagic) config.infoMagic = 0x12345678;
    emulator::QorDevice& device = devices.Add(config, 1);
    if (c.infoFault)
      device.InjectFault(FaultTrigger::From(CommandKind::kInfoRead, 1), *c.infoFault);
    devices.Attach();
    ScriptedDialogs dialogs;
    MainForm form(dialogs, progress_, {"erase"});
    dialogs.form = &form;
    // The comma runs FormCreate first and then reads the outcome it left. A block without its
    // magic still counts as a device that is ready, which is why the refusals have to come from
    // the flows below.
    EXPECT_EQ((form.FormCreate(), form.StartOutcome),
              c.badMagic ? Outcome::kDeviceReady : Outcome::kDeviceInfoUnread);
    // A file cannot be matched against an identity that was never read; a block without
    // its magic still names the device, but its flags say nothing.
    dialogs.openAnswers.push_back(MakeFile("any.zfw"));
    EXPECT_EQ(form.FileLoadButtonClick(), Outcome::kDeviceInfoMissing);
    EXPECT_FALSE(form.FwUpdateButton.enabled);
    // A valid range, so the refusal can come only from the unread information.
    dialogs.eraseRanges.push_back(std::pair{0x10000u, 0x1FFFFu});
    EXPECT_EQ(form.RomEraseButtonClick(), Outcome::kDeviceInfoMissing);
    EXPECT_EQ(dialogs.messages.back(), Error("機器の情報を読み出せませんでした."));
    // Both counts matter: chunks alone only stage data, while a commit alone would program
    // whatever was staged before.
    EXPECT_EQ(device.Occurrences(CommandKind::kRomWrite), 0u);
    EXPECT_EQ(device.Occurrences(CommandKind::kCommit), 0u);
    form.FormClose();
  }
  g_clock = &devices_.Clock();
}

// Another copy of the program holds the device: a flow sends nothing and says so.
TEST_F(MainFormTest, ABusyDeviceIsNeverWrittenNorReportedMissing) {
  emulator::QorDevice& device = AddDevice();
  // Stands for the other copy of the program. It clashes only if the name is the one the window
  // uses for this device and both look in the same hold folder, which the fixture has set.
  DeviceHold other("QOR-MTX/QOR-720KX/slot0");
  ASSERT_TRUE(other.TryAcquire());
  MainForm& form = Start();
  EXPECT_EQ(form.StartOutcome, Outcome::kDeviceBusy);
  // The device is found by its INQUIRY, so it counts as present although its information could not
  // be asked for.
  EXPECT_EQ(form.DeviceCount, 1);
  EXPECT_EQ(device.Occurrences(CommandKind::kInfoRead), 0u);
  dialogs_.eraseRanges.push_back(std::pair{0x10000u, 0x1FFFFu});
  EXPECT_EQ(form.RomEraseButtonClick(), Outcome::kDeviceBusy);
  EXPECT_EQ(dialogs_.messages.back(), Error("機器は他のプログラムが使用中です."));
  EXPECT_EQ(device.Occurrences(CommandKind::kAny), 2u);  // the two scans' INQUIRY only

  // A load needs the device's identity: still busy.
  dialogs_.openAnswers.push_back(MakeFile("new.zfw"));
  EXPECT_EQ(form.FileLoadButtonClick(), Outcome::kDeviceBusy);

  // Once the other copy is done, the device is read and the flow goes on.
  other.Release();
  // The refused attempt used up its range, so the second one needs its own.
  dialogs_.eraseRanges.push_back(std::pair{0x10000u, 0x1FFFFu});
  EXPECT_EQ(form.RomEraseButtonClick(), Outcome::kErased);
  EXPECT_EQ(form.DpProductLabel.text, "QOR-720KX");
  // This copy held it only for the flow.
  EXPECT_TRUE(other.TryAcquire());
}

// --- Several devices

TEST_F(MainFormTest, SeveralDevicesShowAChooserAndOnlyTheShownOneIsWritten) {
  QorDeviceConfig second;
  // A target and a product code of its own make the second device distinct, and the code label
  // then tells which of the two is in use.
  second.address.target = 2;
  second.productCode = 0x07200002;
  emulator::QorDevice& first = AddDevice({}, 1);
  emulator::QorDevice& other = AddDevice(second, 2);
  MainForm& form = Start();
  // The first is used, and the chooser in place of the product name says which.
  EXPECT_TRUE(form.DeviceChooser.visible);
  EXPECT_FALSE(form.DpProductLabel.visible);
  EXPECT_THAT(form.DeviceChoices, ElementsAre("QOR-720KX  (0)", "QOR-720KX  (1)"));
  EXPECT_EQ(form.DeviceChoice, 0);
  EXPECT_EQ(form.DpProductCodeLabel.text, "07200001");

  // A file loaded for the first waits for a new load once another device is chosen.
  Load(MakeFile("new.zfw"));
  EXPECT_TRUE(form.FwUpdateButton.enabled);
  // The choice is an index into DeviceChoices. Changing it reads the new device's identity and
  // takes back the permission to update that the load had given.
  EXPECT_EQ(form.DeviceChooserChange(1), Outcome::kDeviceReady);
  EXPECT_EQ(form.DeviceChoice, 1);
  EXPECT_EQ(form.DpProductCodeLabel.text, "07200002");
  EXPECT_FALSE(form.FwUpdateButton.enabled);

  dialogs_.eraseRanges.push_back(std::pair{0x10000u, 0x1FFFFu});
  EXPECT_EQ(form.RomEraseButtonClick(), Outcome::kErased);
  // The erase goes to the second device alone; the one used at the start must see no ROM write.
  EXPECT_EQ(first.Occurrences(CommandKind::kRomWrite), 0u);
  EXPECT_GT(other.Occurrences(CommandKind::kRomWrite), 0u);
}

// Where the system tells no places, the chooser lists every model's devices from the start,
// and the one chosen is the one written.
TEST_F(MainFormTest, TheChooserListsEveryModelFromTheStart) {
  QorDeviceConfig qor508, third;
  qor508.model = emulator::QorModel::kQor508;
  qor508.address.target = 2;
  qor508.productCode = 0x05080001;
  third.address.target = 3;
  third.productCode = 0x07200003;
  AddDevice({}, 1);
  emulator::QorDevice& other = AddDevice(qor508, 2);
  AddDevice(third, 3);
  MainForm& form = Start();
  // The list is grouped by model and not by drive: the QOR-720KX on drive 3 comes before the
  // QOR-508 on drive 2. The number in brackets is the position in the list, the value
  // DeviceChooserChange expects.
  EXPECT_THAT(form.DeviceChoices, ElementsAre("QOR-720KX  (0)", "QOR-720KX  (1)", "QOR-508  (2)"));
  EXPECT_EQ(form.DpProductCodeLabel.text, "07200001");
  EXPECT_EQ(form.DeviceChooserChange(2), Outcome::kDeviceReady);
  EXPECT_EQ(form.DpProductCodeLabel.text, "05080001");
  dialogs_.eraseRanges.push_back(std::pair{0x10000u, 0x1FFFFu});
  EXPECT_EQ(form.RomEraseButtonClick(), Outcome::kErased);
  EXPECT_GT(other.Occurrences(CommandKind::kRomWrite), 0u);
}

TEST_F(MainFormTest, OneDeviceShowsNoChooser) {
  AddDevice();
  MainForm& form = Start();
  // With a single device the name label keeps its place and the chooser stays hidden.
  EXPECT_FALSE(form.DeviceChooser.visible);
  EXPECT_TRUE(form.DpProductLabel.visible);
  EXPECT_EQ(form.DpProductLabel.text, "QOR-720KX");
}

// --- Erase

TEST_F(MainFormTest, EraseWritesFfOverTheRangeFromItsBase) {
  struct Case {
    const char* what;
    std::uint32_t romBase;
    std::uint32_t start, end;
    std::string message;
    std::vector<std::string> statuses;
    std::optional<std::uint32_t> untouched;  // a ROM address outside the erased blocks
  };
  // The ROM around is read first, and everything read back after.
  const std::vector<std::string> ok = {"受信中", "送信中", "イレース中", "受信中", "比較中",
                                       "完了",   ""};
  // Refused before any command.
  const std::vector<std::string> refused = {"エラー", ""};
  // The end may lie at most 0x7FFFF above the base. A start of 0x80000 is its own base, and
  // 0xFFFFF - 0x80000 = 0x7FFFF just fits. Starts of 0x7FFFF and 0x10000 lie below 0x80000 and
  // have base 0, so the same end is 0xFFFFF away and is refused.
  const Case cases[] = {
      {"low range", 0, 0x10000, 0x1FFFF, "ＲＯＭの消去を完了しました.", ok, 0x20000},
      {"base 0x80000", 0x80000, 0x80000, 0xFFFFF, "ＲＯＭの消去を完了しました.", ok, std::nullopt},
      {"high addresses", 0x80000000, 0x80000000, 0x8000FFFF, "ＲＯＭの消去を完了しました.", ok,
       0x80010000},
      {"end too far above base 0", 0, 0x7FFFF, 0xFFFFF,
       "消去範囲がＲＯＭの範囲外です. 機器には何も書き込んでいません.", refused, std::nullopt},
      {"end too far above its base", 0, 0x10000, 0xFFFFF,
       "消去範囲がＲＯＭの範囲外です. 機器には何も書き込んでいません.", refused, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    emulator::InProcessDevices devices;
    g_clock = &devices.Clock();
    QorDeviceConfig config;
    config.romBase = c.romBase;
    // The old content differs from the 0xFF of an erased byte, so both the erased blocks and the
    // untouched address can be told apart.
    config.romFill = 0x00;
    emulator::QorDevice& device = devices.Add(config, 1);
    devices.Attach();
    ScriptedDialogs dialogs;
    MainForm form(dialogs, progress_, {"erase"});
    dialogs.form = &form;
    form.FormCreate();
    dialogs.eraseRanges.push_back(std::pair{c.start, c.end});
    form.RomEraseButtonClick();
    EXPECT_EQ(dialogs.statuses, c.statuses);
    ASSERT_EQ(dialogs.messages.size(), 1u);
    EXPECT_EQ(dialogs.messages[0].text, c.message);
    if (c.statuses == ok) {
      // Whole 64 KiB blocks around the range are 0xFF; the rest is untouched.
      std::vector<std::uint8_t> block(0x10000);
      // Clearing the low 16 bits gives the start of the block holding c.start, so the check covers
      // the first block of the range.
      ASSERT_TRUE(device.ReadRom(c.start & ~0xFFFFu, block));
      EXPECT_TRUE(
          std::all_of(block.begin(), block.end(), [](std::uint8_t b) { return b == 0xFF; }));
      if (c.untouched) {
        // Rom() is indexed from the device's base: address 0x80010000 with base 0x80000000 is
        // index 0x10000, the first byte after the erased block.
        EXPECT_EQ(device.Rom()[*c.untouched - c.romBase], 0x00);
      }
    } else {
      // The two models' scans' INQUIRY and the information block's two reads.
      EXPECT_EQ(device.Occurrences(CommandKind::kAny), 4u);
    }
    form.FormClose();
  }
  g_clock = &devices_.Clock();
}

TEST_F(MainFormTest, EraseThatDoesNotComplete) {
  AddDevice().InjectFault(FaultTrigger::Nth(CommandKind::kCommit, 1), Fault::NeverFinish());
  MainForm& form = Start();
  // Loaded first so that Update is enabled, and the failed erase can be seen to take it away.
  Load(MakeFile("loaded.zfw"));
  dialogs_.messages.clear();
  dialogs_.eraseRanges.push_back(std::pair{0x10000u, 0x1FFFFu});
  form.RomEraseButtonClick();
  EXPECT_THAT(dialogs_.messages, ElementsAre(Error("ＲＯＭの消去が完了しません.")));
  // The loaded image is gone: Update would write the erase buffer.
  EXPECT_FALSE(form.FwUpdateButton.enabled);
}

// A second Update while the device still programs the first says so, as the terminal does:
// it is not a backup that failed.
TEST_F(MainFormTest, ASecondUpdateWhileTheDeviceStillProgramsSaysSo) {
  emulator::QorDevice& device = AddDevice();
  device.InjectFault(FaultTrigger::Nth(CommandKind::kCommit, 1), Fault::NeverFinish());
  MainForm& form = Start();
  Load(MakeFile("new.zfw"));
  dialogs_.confirmAnswers.push_back(true);
  form.FwUpdateButtonClick();
  ASSERT_EQ(form.LastOutcome, Outcome::kWriteNotCompleted);
  // The first update failed before its read-back, so the button is still enabled and the second
  // click really starts a flow.
  ASSERT_TRUE(form.FwUpdateButton.enabled);
  // Counted after the first update's own writes, so the comparison below shows that the second one
  // added none.
  const std::uint64_t writes = device.Occurrences(CommandKind::kRomWrite);
  dialogs_.messages.clear();
  dialogs_.confirmAnswers.push_back(true);
  form.FwUpdateButtonClick();
  ASSERT_EQ(dialogs_.messages.size(), 1u);
  EXPECT_EQ(dialogs_.messages[0].text,
            "機器は書き込み処理中です. しばらくしてからやり直してください.")
      << NameOf(form.LastOutcome);
  EXPECT_EQ(device.Occurrences(CommandKind::kRomWrite), writes);
  EXPECT_EQ(Backups().size(), 1u);  // the first update's alone
}

// Chunks a failed erase left staged, programmed by the next update's commit, are written
// back from the read before the update, and the window says so under its message.
TEST_F(MainFormTest, AChangeOutsideTheWriteIsWrittenBack) {
  QorDeviceConfig config;
  config.romFill = 0x5A;  // so that an erased chunk shows
  emulator::QorDevice& device = AddDevice(config);
  // The erase sends its first chunk, which stays staged, and fails on the second, so it never
  // reaches its commit and the ROM is still unchanged at that point.
  device.InjectFault(FaultTrigger::Nth(CommandKind::kRomWrite, 2),
                     Fault::CheckCondition(0x3, 0x0C, 0x00));
  // A copy taken before the erase; device.Rom() itself shows later changes.
  const std::vector<std::uint8_t> rom(device.Rom().begin(), device.Rom().end());
  MainForm& form = Start();
  dialogs_.eraseRanges.push_back(std::pair{0x70000u, 0x7FFFFu});
  form.RomEraseButtonClick();
  ASSERT_EQ(form.LastOutcome, Outcome::kEraseFailed);
  // The update covers 0 to 0xFFFF, so the block at 0x70000 lies outside it and its change counts
  // as unwanted.
  Load(MakeFile("low.zfw", "QOR-720KX", 0x00010100, 0x00010100, 0xA5, {0, 0xFFFF}));
  dialogs_.messages.clear();
  dialogs_.confirmAnswers.push_back(true);
  form.FwUpdateButtonClick();
  ASSERT_EQ(dialogs_.messages.size(), 1u);
  EXPECT_EQ(dialogs_.messages[0].text,
            "ファームウェアの更新を完了しました.\n\n"
            "書き込み範囲の外のＲＯＭが変化したため, 元に戻しました.\n\n\t00070000 - 0007FFFF");
  // Holds the start address of each 64 KiB block that was put back. A single entry of 0x70000 is
  // shown to the operator as 00070000 - 0007FFFF.
  EXPECT_EQ(form.LastReport.repairedOutside, std::vector<std::uint32_t>{0x70000});
  EXPECT_TRUE(std::equal(rom.begin() + 0x70000, rom.end(), device.Rom().begin() + 0x70000));
}

TEST_F(MainFormTest, AFailedLaterLoadTakesUpdateAway) {
  AddDevice();
  MainForm& form = Start();
  Load(MakeFile("good.zfw"));
  ASSERT_TRUE(form.FwUpdateButton.enabled);
  // A well-formed file for another product and, further down, a missing file both withdraw the
  // permission from the earlier good load, so an update cannot go ahead with a file other than the
  // last one chosen.
  Load(MakeFile("other.zfw", "QOR-508"));
  EXPECT_FALSE(form.FwUpdateButton.enabled);
  Load(MakeFile("good-again.zfw"));
  EXPECT_TRUE(form.FwUpdateButton.enabled);
  Load((dir_ / "gone.zfw").string());
  EXPECT_FALSE(form.FwUpdateButton.enabled);
}

}  // namespace

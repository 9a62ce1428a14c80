// romtool-cli's answers to the main window's modal interactions: the file comes from an
// argument, a confirmation from --yes or a prompt on a terminal, a message box becomes a
// printed line (and, later, the exit code), the progress bar a bar on standard error.
#pragma once

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "EraseAdr.h"
#include "MainForm.h"

// Exit codes, one per class of outcome.
enum ExitCode : int {
  kExitOk = 0,
  kExitUsage = 2,
  kExitNoDevice = 3,
  kExitFileUnreadable = 4,
  kExitWrongDevice = 5,
  kExitWriteFailed = 6,
  kExitNotCompleted = 7,
  kExitMismatch = 8,
  kExitReadFailed = 9,
  kExitSaveFailed = 10,
  kExitCancelled = 11,
};

// The exit code of a flow that ended with `message`.
int ExitCodeOf(const std::string& message, MessageKind kind);
const char* ExitCodeName(int code);

struct TerminalOptions {
  std::optional<std::string> fileToOpen;  // what the open dialog answers
  std::optional<std::string> fileToSave;  // what the save dialog answers
  bool assumeYes = false;                 // --yes / --force: every confirmation is Yes
  bool interactive = false;               // standard input is a terminal: ask
  bool quiet = false;                     // --json: print nothing but the object
  std::string eraseStart, eraseEnd;       // the erase dialog's two texts
};

class TerminalDialogs final : public OperatorDialogs, private ErrorBox {
 public:
  explicit TerminalDialogs(TerminalOptions options);

  std::optional<std::string> ChooseFileToOpen() override { return options_.fileToOpen; }
  std::optional<std::string> ChooseFileToSave() override { return options_.fileToSave; }
  void ShowMessage(const std::string& text, MessageKind kind) override;
  bool Confirm(const std::string& question) override;
  bool ShowEraseDialog() override;
  void RepaintStatus() override {}

  void SetOptions(TerminalOptions options) { options_ = std::move(options); }
  const TerminalOptions& Options() const { return options_; }

  struct Message {
    std::string text;
    MessageKind kind;
  };
  const std::vector<Message>& messages() const { return messages_; }
  // A confirmation that was answered No because nobody could be asked.
  bool refusedWithoutTerminal() const { return refusedWithoutTerminal_; }
  bool cancelled() const { return cancelled_; }
  // The erase dialog refused its texts with this message.
  const std::optional<std::string>& addressError() const { return addressError_; }

 private:
  void ShowError(const std::string& message) override;

  TerminalOptions options_;
  EraseAdrDialog eraseDialog_;
  std::vector<Message> messages_;
  bool refusedWithoutTerminal_ = false;
  bool cancelled_ = false;
  std::optional<std::string> addressError_;
};

// A progress bar drawn on standard error when it is a terminal; otherwise silent. Keeps
// the position within its minimum and maximum, as the window's bar does.
class TerminalProgress final : public ProgressBar {
 public:
  explicit TerminalProgress(std::function<std::string()> label);
  ~TerminalProgress() override;

  void SetPosition(int position) override;
  void SetMin(int min) override;
  void SetMax(int max) override;
  void StepBy(int count) override;

 private:
  void Draw();

  std::function<std::string()> label_;
  bool enabled_;
  bool drawn_ = false;
  int min_ = 0, max_ = 100, position_ = 0;
};

// A JSON object built field by field, in order.
class JsonObject {
 public:
  JsonObject& Add(const std::string& key, const std::string& value);
  JsonObject& Add(const std::string& key, const char* value) {
    return Add(key, std::string(value));
  }
  JsonObject& Add(const std::string& key, bool value);
  JsonObject& Add(const std::string& key, long long value);
  JsonObject& Add(const std::string& key, const JsonObject& value);
  JsonObject& Add(const std::string& key, const std::vector<JsonObject>& values);
  JsonObject& AddNull(const std::string& key);
  std::string Text() const;

  // A JSON string literal of UTF-8 text.
  static std::string Quote(const std::string& text);

 private:
  JsonObject& Raw(const std::string& key, std::string json);
  std::vector<std::pair<std::string, std::string>> fields_;
};

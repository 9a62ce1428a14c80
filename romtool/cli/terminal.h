// How romtool-cli asks and tells: a confirmation from --yes or a prompt on a terminal, a
// message becomes a printed line, the progress bar a bar on standard error.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "outcome.h"
#include "progress.h"

struct TerminalOptions {
  bool assumeYes = false;            // --yes / --force: every confirmation is Yes
  bool interactive = false;          // standard input is a terminal: ask
  bool quiet = false;                // --json: print nothing but the object
  bool quietInformation = false;     // print error messages only
  std::string eraseStart, eraseEnd;  // the erase dialog's two texts
};

// A progress bar drawn on standard error when it is a terminal; otherwise silent. The bar
// has a line of its own: EndLine() closes it before anything else is printed.
class TerminalProgress final : public ProgressBar {
 public:
  // Drawn only when `shown` and standard error is a terminal.
  explicit TerminalProgress(std::function<std::string()> label, bool shown = true);
  ~TerminalProgress() override;

  void SetPosition(int position) override;
  void SetMin(int min) override;
  void SetMax(int max) override;
  void StepBy(int count) override;
  void EndLine();

  const ProgressState& state() const { return state_; }

 private:
  void Draw();

  std::function<std::string()> label_;
  bool enabled_;
  bool drawn_ = false;
  ProgressState state_;
};

class TerminalDialogs final {
 public:
  TerminalDialogs(TerminalOptions options, TerminalProgress& progress);

  void ShowMessage(const std::string& text, MessageKind kind);
  bool Confirm(const std::string& question);
  // The erase range's texts under the dialog's rules; false, with the message said and
  // kept in addressError(), when they are not a range.
  bool ShowEraseDialog();

  void SetOptions(TerminalOptions options) { options_ = std::move(options); }
  const TerminalOptions& Options() const { return options_; }

  struct Message {
    std::string text;
    MessageKind kind;
  };
  const std::vector<Message>& messages() const { return messages_; }
  // The erase dialog refused its texts with this message.
  const std::optional<std::string>& addressError() const { return addressError_; }

  // Prints a line for the operator (standard output, or standard error for an error)
  // unless quiet.
  void Say(const std::string& line, bool error = false);

 private:
  TerminalOptions options_;
  TerminalProgress& progress_;
  std::vector<Message> messages_;
  std::optional<std::string> addressError_;
};

// Asks a yes/no question on the terminal; true only for a yes.
bool AskYesNo(const std::string& question);

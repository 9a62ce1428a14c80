/*
 * Draws the progress bar on standard error and carries messages and questions to the operator. The
 * bar's setters update state_ and redraw at once; drawn_ remembers that the bar holds the current
 * line, so Say and Confirm close it through EndLine before they write. ShowMessage goes through
 * Say, while Confirm may answer from the options without asking.
 */
#include "terminal.h"

#include "erase_range.h"

#include <unistd.h>

#include <iostream>

#include "interrupts.h"
#include "text.h"

TerminalProgress::TerminalProgress(std::function<std::string()> label, bool shown)
    : label_(std::move(label)), enabled_(shown && ::isatty(STDERR_FILENO) == 1) {}

TerminalProgress::~TerminalProgress() {
  EndLine();
}

void TerminalProgress::SetPosition(int position) {
  state_.SetPosition(position);
  Draw();
}

void TerminalProgress::SetMin(int min) {
  state_.SetMin(min);
  Draw();
}

void TerminalProgress::SetMax(int max) {
  state_.SetMax(max);
  Draw();
}

void TerminalProgress::StepBy(int count) {
  state_.StepBy(count);
  Draw();
}

// Does nothing when no bar is on the line, so callers and the destructor may call it at any time.
void TerminalProgress::EndLine() {
  if (drawn_) std::cerr << "\n" << std::flush;
  drawn_ = false;
}

void TerminalProgress::Draw() {
  if (!enabled_) return;
  constexpr long long kWidth = 30;
  // Widened before subtracting, so extreme int bounds cannot overflow. With min 0, max 8 and 2
  // shown, percent is 25 and filled is 60 / 8 = 7; an empty span gives 0 for both.
  const long long span = static_cast<long long>(state_.max()) - state_.min();
  const long long done = static_cast<long long>(state_.shown()) - state_.min();
  const long long percent = span > 0 ? done * 100 / span : 0;
  const long long filled = span > 0 ? done * kWidth / span : 0;
  // The carriage return redraws in place, and the trailing spaces cover digits left by a longer
  // percentage.
  std::cerr << "\r" << label_() << " [" << std::string(filled, '#')
            << std::string(kWidth - filled, ' ') << "] " << percent << "%   " << std::flush;
  drawn_ = true;
}

TerminalDialogs::TerminalDialogs(TerminalOptions options, TerminalProgress& progress)
    : options_(std::move(options)), progress_(progress) {}

void TerminalDialogs::Say(const std::string& line, bool error) {
  if (options_.quiet) return;
  progress_.EndLine();
  // Whatever a message holds, nothing in it reaches the terminal as a control character;
  // its own line breaks stay.
  std::string shown;
  std::size_t from = 0;
  // Split before ShownName, which would turn a line break into \x0A. The text after the last break
  // is added below the loop.
  for (std::size_t feed; (feed = line.find('\n', from)) != std::string::npos; from = feed + 1) {
    shown.append(ShownName(std::string_view(line).substr(from, feed - from))).append("\n");
  }
  shown.append(ShownName(std::string_view(line).substr(from)));
  (error ? std::cerr : std::cout) << shown << std::endl;
}

void TerminalDialogs::ShowMessage(const std::string& text, MessageKind kind) {
  // Kept before the quiet checks, so messages() also holds what was not printed.
  messages_.push_back({text, kind});
  const bool error = kind == MessageKind::kError;
  if (!error && options_.quietInformation) return;
  Say((error ? "エラー: " : "情報: ") + text, error);
}

bool AskYesNo(const std::string& question) {
  std::cerr << "確認: " << question << " [y/N] " << std::flush;
  std::string answer;
  // End of input or an interrupt counts as No, as does an empty answer.
  if (!std::getline(std::cin, answer) || Interrupted()) return false;
  return answer == "y" || answer == "Y" || answer == "yes" || answer == "はい";
}

bool TerminalDialogs::Confirm(const std::string& question) {
  // Tested first, so --yes also works without a terminal; with neither, the answer is No and
  // nothing is asked.
  if (options_.assumeYes) return true;
  if (!options_.interactive) return false;
  progress_.EndLine();
  return AskYesNo(question);
}

bool TerminalDialogs::ShowEraseDialog() {
  const EraseRangeCheck check = CheckEraseRange(options_.eraseStart, options_.eraseEnd);
  if (check.problem.empty()) return true;
  addressError_ = std::string(check.problem);
  Say("エラー: " + *addressError_, true);
  return false;
}

// erase: 0xFF written over whole 64 KiB blocks around an address range, then read back.
#include <iostream>

#include "command.h"
#include "exit_codes.h"
#include "flow_steps.h"
#include "interrupts.h"
#include "text.h"

namespace {

class EraseCommand final : public Command {
 public:
  CLI::App* Register(CLI::App& app) override {
    CLI::App* command = app.add_subcommand(
        "erase",
        "Write 0xFF over the ROM from START to END (hexadecimal, no prefix; START < END).\n"
        "Whole 64 KiB blocks around the range are erased; the blocks are shown before\n"
        "asking.");
    command->add_option("START", start_, "First address, hexadecimal")->required();
    command->add_option("END", end_, "Last address, hexadecimal")->required();
    command->add_flag("--yes,-y", yes_, "Do not ask before erasing");
    command->add_flag("--dry-run", dryRun_,
                      "Make every check and say which blocks would be erased, erasing nothing");
    command->add_flag("--force", force_, "Erase a device whose flags say it takes no updates");
    return command;
  }

  CommandResult Run(const GlobalOptions& global) override {
    CommandResult result;
    if (!yes_ && !global.interactive && !dryRun_) {
      result.exitCode = kExitCancelled;
      if (!global.json) {
        std::cerr << "romtool-cli: erase changes the device's ROM: confirm with --yes\n";
      }
      return result;
    }
    Session session(global, TerminalMessageOf);
    if (!session.Start(result, /*writes=*/true)) return result;
    if (!CheckDeviceTakesWrites(session, result, force_)) return result;
    if (!CheckNotMounted(session, result, force_)) return result;

    // The dialog's own rules decide; this only shows what a valid range will cover.
    const auto start = ParseAddressText(start_), end = ParseAddressText(end_);
    if (start && end && *start < *end) {
      const std::uint64_t bottom = *start & ~std::uint32_t{0xFFFF};
      std::uint64_t top = (std::uint64_t{*end} >> 16) << 16;
      if ((*end & 0xFFFF) != 0) top += 0x10000;
      const std::string blocks = top > bottom ? Hex8(static_cast<std::uint32_t>(bottom)) + " - " +
                                                    Hex8(static_cast<std::uint32_t>(top - 1))
                                              : std::string("none");
      result.json["range"] = blocks;
      session.dialogs().Say((dryRun_ ? "Would erase whole 64 KiB blocks (nothing is written): "
                                     : "Erasing whole 64 KiB blocks: ") +
                            blocks);
      if (dryRun_) {
        // The write's own guard: the range must lie within 0x80000 bytes of its base.
        const std::uint32_t base = *start < 0x80000 ? 0 : *start & ~0x7FFFFu;
        if (*end - base > 0x80000) {
          const OutcomeMessage message = TerminalMessageOf(Outcome::kEraseFailed);
          Refuse(session, result, ExitCodeOf(Outcome::kEraseFailed),
                 std::string(message.text) + " (the range lies more than 0x80000 bytes above " +
                     Hex8(base) + ")");
          return result;
        }
        ReportBlocks(session, result, static_cast<std::uint32_t>(bottom),
                     static_cast<std::uint32_t>(top - 1), bottom, top);
        result.json["dryRun"] = true;
        result.exitCode = kExitOk;
        return result;
      }
      if (!yes_) {
        const InterruptPhaseScope asking(InterruptPhase::kDeferred);
        if (!AskYesNo("ＲＯＭの " + blocks + " を消去してよろしいですか？") || Interrupted()) {
          session.Finish(result, Outcome::kCancelled);
          return result;
        }
      }
    }

    TerminalOptions answers;
    answers.eraseStart = start_;
    answers.eraseEnd = end_;
    answers.assumeYes = true;
    session.Answer(answers);
    if (dryRun_) {
      // Only the dialog's own refusal, with its message: a dry run never reaches the flow.
      if (!session.dialogs().ShowEraseDialog()) result.exitCode = kExitUsage;
      if (const auto& error = session.dialogs().addressError()) result.json["message"] = *error;
      return result;
    }
    HistoryRecord record = HistoryOf(session, "erase");
    const InterruptPhaseScope programming(InterruptPhase::kProgramming);
    const Outcome erased = session.form().RomEraseButtonClick();
    session.Finish(result, erased);
    if (const auto& error = session.dialogs().addressError()) {
      result.exitCode = kExitUsage;
      result.json["message"] = *error;
      return result;  // refused before anything was sent
    }
    if (erased != Outcome::kCancelled) {
      record.range = StringField(result.json, "range");
      record.after = VersionsNow();
      RecordHistory(session, result, record, erased, result.exitCode);
    }
    return result;
  }

 private:
  std::string start_, end_;
  bool yes_ = false, force_ = false, dryRun_ = false;
};

}  // namespace

std::unique_ptr<Command> MakeEraseCommand() {
  return std::make_unique<EraseCommand>();
}

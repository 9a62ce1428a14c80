// erase: 0xFF written over whole 64 KiB blocks around an address range, then read back.
#include <iostream>

#include "blocks.h"
#include "command.h"
#include "erase_range.h"
#include "exit_codes.h"
#include "interrupts.h"
#include "session.h"
#include "text.h"

namespace {

// Run checks in turn that it may go ahead without asking or can ask, that the device's flags allow
// it and that the texts form a range. The last question is put from inside Erase, through the gate
// callback.
class EraseCommand final : public Command {
 public:
  CLI::App* Register(CLI::App& app) override {
    CLI::App* command = app.add_subcommand(
        "erase",
        "Write 0xFF over the ROM from START to END (hexadecimal, no prefix; START < END).\n"
        "Every 64 KiB block that holds a byte of the range is erased, END included; the\n"
        "blocks are shown before asking.");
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
    // A run that can neither ask nor show --yes ends before a session is opened. A dry run passes,
    // since it has nothing to confirm.
    if (!yes_ && !global.interactive && !dryRun_) {
      result.exitCode = kExitCancelled;
      if (!global.json) {
        std::cerr << "romtool-cli: erase changes the device's ROM: confirm with --yes\n";
      }
      return result;
    }
    Session session(global);
    if (!session.Start(result, /*writes=*/true)) return result;
    Safeguards guards;
    // One option lifts two checks: the device's no-update flag and its mounted partitions.
    guards.allowNoUpdateFlag = force_;
    guards.allowMounted = force_;
    guards.dryRun = dryRun_;
    // The flag is consulted only when the information block was read in full state kRead; in other
    // states the decision is left to Erase. Any value but 1 counts as a no.
    if (session.device().infoState() == InfoBlockRead::kRead &&
        session.device().info().canUpdate != 1 && !force_) {
      // "This device does not accept updates."
      Refuse(session, result, kExitRefused,
             "この機器は更新を受け付けません. (the device's flags say it takes no updates; "
             "--force writes all the same, then waits and reads back)");
      return result;
    }

    // The erase dialog's own rules decide whether the texts are a range.
    TerminalOptions answers;
    answers.eraseStart = start_;
    answers.eraseEnd = end_;
    answers.quiet = global.json;
    session.dialogs().SetOptions(answers);
    if (!session.dialogs().ShowEraseDialog()) {
      result.exitCode = kExitUsage;
      if (const auto& error = session.dialogs().addressError()) result.json["message"] = *error;
      return result;
    }
    // The dereferences rely on ShowEraseDialog having accepted these same texts, so this must stay
    // after it.
    const std::uint32_t start = *ParseAddressText(start_), end = *ParseAddressText(end_);
    // Every block that holds START..END, END included.
    const BlockSpan blocks = BlocksHolding(start, end);
    // `top` is one past the last byte, hence the minus 1. START 12345 and END 20000 touch two
    // blocks, shown as 00010000 - 0002FFFF.
    const std::string range = Hex8(static_cast<std::uint32_t>(blocks.bottom)) + " - " +
                              Hex8(static_cast<std::uint32_t>(blocks.top - 1));
    result.json["range"] = range;
    session.dialogs().Say((dryRun_ ? "Would erase whole 64 KiB blocks (nothing is written): "
                                   : "Erasing whole 64 KiB blocks: ") +
                          range);
    // Captures this function's locals by reference, so it may be called only while Run is active.
    session.observer().onGate = [&](OperationGate gate, const OperationReport&) {
      // This gate never asks; it only stops an erase that has been interrupted meanwhile, which
      // also covers --yes, where the question below is skipped.
      if (gate == OperationGate::kBeforeWrite) return !Interrupted();
      // The phase changes before the question, and Interrupted() is read again after it, so an
      // interruption during the prompt overrides a yes.
      SetInterruptPhase(InterruptPhase::kDeferred);
      return yes_ ||
             (AskYesNo("ＲＯＭの " + range + " を消去してよろしいですか？") && !Interrupted());
    };
    const OperationReport report = session.engine().Erase(start, end, guards, session.observer());
    // A dry run ends here without FinishReport, so the exit code has to be set by hand.
    if (report.outcome == Outcome::kChecked) {
      ReportBlocks(session, result, report.plan);
      result.json["dryRun"] = true;
      result.exitCode = kExitOk;
      return result;
    }
    if (report.outcome == Outcome::kRangeOutsideRom) {
      // The range must lie within 0x80000 bytes of its base.
      const OutcomeMessage message = TerminalMessageOf(report.outcome);
      // Refuse fills in only the exit code and the message, so the outcome's name is added here.
      result.json["outcome"] = std::string(NameOf(report.outcome));
      Refuse(session, result, ExitCodeOf(report.outcome),
             std::string(message.text) + " (the range lies more than 0x80000 bytes above " +
                 Hex8(report.base) + ")");
      return result;
    }
    if (report.outcome == Outcome::kRefusedMounted) {
      session.RefuseMounted(result, report);
      return result;
    }
    session.FinishReport(result, report);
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

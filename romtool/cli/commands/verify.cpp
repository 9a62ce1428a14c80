// verify: the device's ROM read back and compared with a file; nothing is written.
#include "command.h"
#include "exit_codes.h"
#include "file_digest.h"
#include "session.h"
#include "text.h"

namespace {

class VerifyCommand final : public Command {
 public:
  CLI::App* Register(CLI::App& app) override {
    CLI::App* command = app.add_subcommand(
        "verify",
        "Check that FILE is meant for the device, read the device's ROM back and compare\n"
        "it with FILE. Nothing is written.");
    // CLI11 keeps references to file_ and sha256_ and fills them while parsing, after this method
    // has returned, so the command object must stay alive and in place until Run reads them.
    command->add_option("FILE", file_, "The .zfw file to compare with")->required();
    command
        ->add_option("--sha256", sha256_,
                     "Compare only if FILE's SHA-256 is HEX (64 hex digits); else exit 17")
        ->check(CheckSha256Option, "")
        ->type_name("HEX");
    return command;
  }

  CommandResult Run(const GlobalOptions& global) override {
    CommandResult result;
    // Set before anything can fail, so a result returned early still names the file.
    result.json["file"] = file_;
    // A comparison, not an update, succeeds or fails here: its own words.
    Session session(global, VerifyMessageOf);
    if (!session.Start(result)) return result;
    Safeguards guards;
    // Text that does not parse as a digest leaves the expected value empty. The same guards go to
    // Load and then to Verify.
    guards.expectedSha256 = ParseSha256(sha256_).value_or("");
    LoadedFile file;
    const Outcome loaded =
        session.engine().Load(PathOfUtf8(file_), file, session.observer(), guards);
    if (loaded != Outcome::kLoaded) {
      session.Finish(result, loaded);
      ReportDigest(session, result, guards.expectedSha256, file.sha256);
      return result;
    }
    // Reported before the comparison starts, so the digest is in the result however Verify ends.
    ReportDigest(session, result, guards.expectedSha256, file.sha256);
    const Outcome compared = session.engine().Verify(file, session.observer(), guards).outcome;
    session.Finish(result, compared);
    // kUpdated is the engine's success value for Verify too: here it means that ROM and file
    // agree, not that something was written.
    if (compared == Outcome::kUpdated) {
      session.dialogs().Say("The device's ROM matches " + ShownName(file_));
    }
    return result;
  }

 private:
  std::string file_;
  std::string sha256_;
};

}  // namespace

std::unique_ptr<Command> MakeVerifyCommand() {
  return std::make_unique<VerifyCommand>();
}

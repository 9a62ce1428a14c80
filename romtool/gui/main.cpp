// romtool: the firmware tool's program start. The main window finds the device while it is
// made, before anything is shown; the erase range dialog is made next, hidden; then the
// window is shown and the program runs until it closes.
#include <QApplication>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>
#include <string>
#include <vector>

#include "EraseAdrView.h"
#include "MainFormView.h"

int main(int argc, char* argv[]) {
  // Every argument after the program's path is a possible switch, even one Qt would take.
  std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
  QApplication application(argc, argv);

  // Qt's own texts (the file dialogs' buttons and labels) in Japanese, as every other text
  // of the window is, whatever the system's language: Qt's translation qtbase_ja
  // (Debian's qt6-translations-l10n). Without it they stay English.
  QTranslator qtTexts;
  if (qtTexts.load(QLocale(QLocale::Japanese, QLocale::Japan), QStringLiteral("qtbase"),
                   QStringLiteral("_"), QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
    QApplication::installTranslator(&qtTexts);
  }

  TForm1 form(std::move(arguments));
  TEraseAdrDlg eraseDialog(&form);
  form.SetEraseDialog(&eraseDialog);
  form.show();
  return QApplication::exec();
}

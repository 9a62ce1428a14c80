// romtool: the firmware tool's program start on Windows. The main window finds the device
// while it is made, before anything is shown; the erase range dialog is made next; then
// the window is shown and the program runs until it closes.
#include <windows.h>
// windows.h first: the others build on it.
#include <commctrl.h>
#include <objbase.h>

#include "EraseAdrView.h"
#include "MainFormView.h"
#include "wide_text.h"

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int show) {
  // Run elevated, whatever the program or the system loads from now on comes from the system
  // folder alone, never from the program's folder or the current one, where a user could
  // have put a DLL of the same name.
  SetDefaultDllDirectories(LOAD_LIBRARY_SEARCH_SYSTEM32);
  // The file dialogs want a single-threaded apartment on the window's thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  INITCOMMONCONTROLSEX controls{sizeof controls, ICC_STANDARD_CLASSES | ICC_PROGRESS_CLASS};
  InitCommonControlsEx(&controls);

  int exitCode = 1;
  {
    // Every argument after the program's path is a possible switch.
    TForm1 form(instance, CommandLineArguments(GetCommandLineW()));
    if (form.Create()) {
      TEraseAdrDlg eraseDialog;
      form.SetEraseDialog(&eraseDialog);
      ShowWindow(form.Window(), show);
      UpdateWindow(form.Window());
      MSG message;
      BOOL got;
      while ((got = GetMessageW(&message, nullptr, 0, 0)) != 0 && got != -1) {
        if (form.PreTranslate(message)) continue;
        TranslateMessage(&message);
        DispatchMessageW(&message);
      }
      exitCode = got == 0 ? static_cast<int>(message.wParam) : 1;
      form.SetEraseDialog(nullptr);
    }
  }
  if (SUCCEEDED(com)) CoUninitialize();
  return exitCode;
}

// How a flow running on a worker thread reaches the window: its modal interactions are
// sent to the window's thread and waited for, its progress is shown there as the window's
// message loop turns. Called on the window's thread itself (the program start), both act
// at once.
#pragma once

#include <windows.h>

#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "MainForm.h"
#include "progress.h"

// The window's private messages.
inline constexpr UINT kRunCallMessage = WM_APP + 1;  // lParam: the CarriedCall to run
inline constexpr UINT kShowProgressMessage = WM_APP + 2;
inline constexpr UINT kFlowEndedMessage = WM_APP + 3;
inline constexpr UINT kChooseDeviceMessage = WM_APP + 4;  // wParam: the chooser's index

// One call carried to the window's thread: run by the window procedure on
// kRunCallMessage; what it throws goes back to the thread that sent it.
struct CarriedCall {
  std::function<void()> call;
  std::exception_ptr error;

  void Run() {
    try {
      call();
    } catch (...) {
      error = std::current_exception();
    }
  }
};

// Runs `call` on the thread of `window` and returns what it returns. From another thread
// the caller waits until it has run (SendMessage): the window's thread runs it as soon as
// it looks at its messages, inside a modal loop too.
template <typename Call>
std::invoke_result_t<Call&> CallOnThreadOf(HWND window, Call&& call) {
  using Result = std::invoke_result_t<Call&>;
  if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) return call();
  std::optional<std::conditional_t<std::is_void_v<Result>, bool, Result>> result;
  CarriedCall carried;
  carried.call = [&] {
    if constexpr (std::is_void_v<Result>) {
      call();
      result.emplace(true);
    } else {
      result.emplace(call());
    }
  };
  SendMessageW(window, kRunCallMessage, 0, reinterpret_cast<LPARAM>(&carried));
  if (carried.error) std::rethrow_exception(carried.error);
  // A window gone before the call ran answers as a cancelled dialog does.
  if constexpr (!std::is_void_v<Result>) return result ? std::move(*result) : Result{};
}

// The window's OperatorDialogs for a flow on a worker thread. Each member is one line: a
// member added to OperatorDialogs leaves this class abstract until it is forwarded here.
class DialogsOnWindowThread final : public OperatorDialogs {
 public:
  explicit DialogsOnWindowThread(OperatorDialogs& dialogs) : dialogs_(dialogs) {}
  // The window whose thread shows the dialogs; until it is set, calls run where made.
  void SetWindow(HWND window) { window_ = window; }

  std::optional<std::string> ChooseFileToOpen() override {
    return Carry([&] { return dialogs_.ChooseFileToOpen(); });
  }
  std::optional<std::string> ChooseFileToSave() override {
    return Carry([&] { return dialogs_.ChooseFileToSave(); });
  }
  void ShowMessage(const std::string& text, MessageKind kind) override {
    Carry([&] { dialogs_.ShowMessage(text, kind); });
  }
  bool Confirm(const std::string& question) override {
    return Carry([&] { return dialogs_.Confirm(question); });
  }
  bool ShowEraseDialog() override {
    return Carry([&] { return dialogs_.ShowEraseDialog(); });
  }
  void RepaintStatus() override {
    Carry([&] { dialogs_.RepaintStatus(); });
  }

 private:
  template <typename Call>
  std::invoke_result_t<Call&> Carry(Call&& call) {
    if (window_ == nullptr) return call();
    return CallOnThreadOf(window_, std::forward<Call>(call));
  }

  OperatorDialogs& dialogs_;
  HWND window_ = nullptr;
};

// The bar a flow steps, for a flow on any thread. Each call takes effect at once, in the
// order made, on the bar's state kept here; the window's thread shows the latest state
// when it next looks at its messages (kShowProgressMessage), once however many calls came
// meanwhile, so that a burst of steps costs one paint. Calls carried to the window's
// thread show the state first (ShowPending), so an end message sees the bar's final state.
class ProgressForFlows final : public ProgressBar {
 public:
  // `show` shows a state on the window's thread.
  explicit ProgressForFlows(std::function<void(const ProgressState&)> show)
      : show_(std::move(show)) {}
  void SetWindow(HWND window) { window_ = window; }

  void SetPosition(int position) override {
    Change([position](ProgressState& state) { state.SetPosition(position); });
  }
  void SetMin(int min) override {
    Change([min](ProgressState& state) { state.SetMin(min); });
  }
  void SetMax(int max) override {
    Change([max](ProgressState& state) { state.SetMax(max); });
  }
  void StepBy(int count) override {
    Change([count](ProgressState& state) { state.StepBy(count); });
  }

  // On the window's thread: shows the latest state if a change has not been shown yet.
  void ShowPending() {
    ProgressState latest;
    {
      const std::lock_guard lock(mutex_);
      if (!changed_) return;
      latest = state_;
      changed_ = false;
    }
    show_(latest);
  }

 private:
  template <typename Step>
  void Change(Step step) {
    bool post = false;
    {
      const std::lock_guard lock(mutex_);
      step(state_);
      post = !changed_;
      changed_ = true;
    }
    if (window_ == nullptr || GetWindowThreadProcessId(window_, nullptr) == GetCurrentThreadId()) {
      ShowPending();
    } else if (post) {
      PostMessageW(window_, kShowProgressMessage, 0, 0);
    }
  }

  std::function<void(const ProgressState&)> show_;
  HWND window_ = nullptr;
  std::mutex mutex_;
  ProgressState state_;
  // A change not shown yet.
  bool changed_ = false;
};

// How a flow running on a worker thread reaches the window: its modal interactions are
// carried to the window's thread and waited for, its progress is shown there as the event
// loop turns. Called on the window's thread itself (the program start), both act at once.
#pragma once

#include <QMetaObject>
#include <QObject>
#include <QThread>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "MainForm.h"
#include "ProgressBarView.h"
#include "fwdef.h"

// Runs `call` on the thread of `context` and returns what it returns. From another thread
// the caller waits until it has run: the calls run in the order made, after everything the
// caller queued there before.
template <typename Call>
std::invoke_result_t<Call&> CallOnThreadOf(QObject& context, Call&& call) {
  using Result = std::invoke_result_t<Call&>;
  if (QThread::currentThread() == context.thread()) return call();
  if constexpr (std::is_void_v<Result>) {
    QMetaObject::invokeMethod(
        &context, [&call] { call(); }, Qt::BlockingQueuedConnection);
  } else {
    std::optional<Result> result;
    QMetaObject::invokeMethod(
        &context, [&call, &result] { result.emplace(call()); }, Qt::BlockingQueuedConnection);
    return std::move(result).value();
  }
}

// The window's OperatorDialogs for a flow on a worker thread. Each member is one line: a
// member added to OperatorDialogs leaves this class abstract until it is forwarded here.
class DialogsOnWindowThread final : public OperatorDialogs {
 public:
  // `window` lives on the thread that shows `dialogs`.
  DialogsOnWindowThread(QObject& window, OperatorDialogs& dialogs)
      : window_(window), dialogs_(dialogs) {}

  std::optional<std::string> ChooseFileToOpen() override {
    return CallOnThreadOf(window_, [&] { return dialogs_.ChooseFileToOpen(); });
  }
  std::optional<std::string> ChooseFileToSave() override {
    return CallOnThreadOf(window_, [&] { return dialogs_.ChooseFileToSave(); });
  }
  void ShowMessage(const std::string& text, MessageKind kind) override {
    CallOnThreadOf(window_, [&] { dialogs_.ShowMessage(text, kind); });
  }
  bool Confirm(const std::string& question) override {
    return CallOnThreadOf(window_, [&] { return dialogs_.Confirm(question); });
  }
  bool ShowEraseDialog() override {
    return CallOnThreadOf(window_, [&] { return dialogs_.ShowEraseDialog(); });
  }
  void RepaintStatus() override {
    CallOnThreadOf(window_, [&] { dialogs_.RepaintStatus(); });
  }

 private:
  QObject& window_;
  OperatorDialogs& dialogs_;
};

// The window's progress bar for a flow on a worker thread. Each call takes effect at once,
// in the order made, on the bar's state kept here; the window's thread shows the latest
// state when its event loop next turns, once however many calls came meanwhile, so that a
// burst of steps costs it one paint. A modal interaction the flow asks for after a call is
// queued behind that showing: an end message sees the bar's final state.
class ProgressOnWindowThread final : public ProgressBar {
 public:
  // `window` lives on the thread that owns `view`.
  ProgressOnWindowThread(QObject& window, ProgressBarView& view)
      : window_(window), view_(view), state_(view.State()) {}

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

 private:
  template <typename Step>
  void Change(Step step) {
    bool queue = false;
    {
      const std::lock_guard lock(mutex_);
      step(state_);
      queue = !showQueued_;
      showQueued_ = true;
    }
    if (QThread::currentThread() == window_.thread()) {
      Show();
    } else if (queue) {
      QMetaObject::invokeMethod(
          &window_, [this] { Show(); }, Qt::QueuedConnection);
    }
  }

  // On the window's thread. A change after the state is read here queues another showing.
  void Show() {
    ProgressState latest;
    {
      const std::lock_guard lock(mutex_);
      latest = state_;
      showQueued_ = false;
    }
    view_.SetState(latest);
  }

  QObject& window_;
  ProgressBarView& view_;
  std::mutex mutex_;
  ProgressState state_;
  // A showing is queued on the window's thread and has not read the state yet.
  bool showQueued_ = false;
};

#include "terminal.h"

#include <unistd.h>

#include <iostream>
#include <map>

namespace {

// Every message a flow can end with, by class.
const std::map<std::string, int>& MessageCodes() {
  static const std::map<std::string, int> codes = {
      {"ファイルが見つかりませんでした.", kExitFileUnreadable},
      {"ファイルを読み出せませんでした.", kExitFileUnreadable},
      {"この機器用のファイルではありません.", kExitWrongDevice},
      {"機器への書き込みに失敗しました.", kExitWriteFailed},
      {"ＲＯＭの消去に失敗しました.", kExitWriteFailed},
      {"機器への書き込みが完了しません.", kExitNotCompleted},
      {"ＲＯＭの消去が完了しません.", kExitNotCompleted},
      {"正しく書き込みできませんでした.", kExitMismatch},
      {"機器からの読み出しに失敗しました.", kExitReadFailed},
      {"ヘッダ情報を作成できませんでした.", kExitReadFailed},
      {"ファイルに保存できませんでした.", kExitSaveFailed},
  };
  return codes;
}

}  // namespace

int ExitCodeOf(const std::string& message, MessageKind kind) {
  if (kind == MessageKind::kInformation) return kExitOk;
  const auto it = MessageCodes().find(message);
  return it == MessageCodes().end() ? kExitUsage : it->second;
}

const char* ExitCodeName(int code) {
  switch (code) {
    case kExitOk:
      return "ok";
    case kExitUsage:
      return "usage-error";
    case kExitNoDevice:
      return "no-device";
    case kExitFileUnreadable:
      return "file-unreadable";
    case kExitWrongDevice:
      return "file-not-for-device";
    case kExitWriteFailed:
      return "device-write-failed";
    case kExitNotCompleted:
      return "device-not-completed";
    case kExitMismatch:
      return "verification-mismatch";
    case kExitReadFailed:
      return "device-read-failed";
    case kExitSaveFailed:
      return "save-failed";
    case kExitCancelled:
      return "cancelled";
  }
  return "error";
}

TerminalDialogs::TerminalDialogs(TerminalOptions options)
    : options_(std::move(options)), eraseDialog_(*this) {
  eraseDialog_.FormCreate();
}

void TerminalDialogs::ShowMessage(const std::string& text, MessageKind kind) {
  messages_.push_back({text, kind});
  if (options_.quiet) return;
  std::ostream& out = kind == MessageKind::kError ? std::cerr : std::cout;
  out << (kind == MessageKind::kError ? "エラー: " : "情報: ") << text << std::endl;
}

bool TerminalDialogs::Confirm(const std::string& question) {
  if (options_.assumeYes) return true;
  if (!options_.interactive) {
    refusedWithoutTerminal_ = true;
    cancelled_ = true;
    return false;
  }
  std::cerr << "確認: " << question << " [y/N] " << std::flush;
  std::string answer;
  std::getline(std::cin, answer);
  const bool yes = answer == "y" || answer == "Y" || answer == "yes" || answer == "はい";
  if (!yes) cancelled_ = true;
  return yes;
}

bool TerminalDialogs::ShowEraseDialog() {
  // The dialog keeps its texts between showings; here they come from the arguments.
  eraseDialog_.StartAdrEdit = options_.eraseStart;
  eraseDialog_.EndAdrEdit = options_.eraseEnd;
  eraseDialog_.OKBtnClick();
  return eraseDialog_.ModalResult == mrOk;
}

void TerminalDialogs::ShowError(const std::string& message) {
  addressError_ = message;
  if (!options_.quiet) std::cerr << "エラー: " << message << std::endl;
}

TerminalProgress::TerminalProgress(std::function<std::string()> label)
    : label_(std::move(label)), enabled_(::isatty(STDERR_FILENO) == 1) {}

TerminalProgress::~TerminalProgress() {
  if (drawn_) std::cerr << "\n";
}

void TerminalProgress::SetPosition(int position) {
  position_ = position;
  Draw();
}

void TerminalProgress::SetMin(int min) {
  min_ = min;
  if (max_ < min_) max_ = min_;
  Draw();
}

void TerminalProgress::SetMax(int max) {
  max_ = max;
  if (min_ > max_) min_ = max_;
  Draw();
}

void TerminalProgress::StepBy(int count) {
  position_ += count;
  Draw();
}

void TerminalProgress::Draw() {
  position_ = position_ < min_ ? min_ : position_ > max_ ? max_ : position_;
  if (!enabled_) return;
  constexpr int kWidth = 30;
  const int span = max_ - min_;
  const int percent = span > 0 ? (position_ - min_) * 100 / span : 0;
  const int filled = span > 0 ? (position_ - min_) * kWidth / span : 0;
  std::cerr << "\r" << label_() << " [" << std::string(filled, '#')
            << std::string(kWidth - filled, ' ') << "] " << percent << "%   " << std::flush;
  drawn_ = true;
}

JsonObject& JsonObject::Raw(const std::string& key, std::string json) {
  fields_.emplace_back(key, std::move(json));
  return *this;
}

JsonObject& JsonObject::Add(const std::string& key, const std::string& value) {
  return Raw(key, Quote(value));
}

JsonObject& JsonObject::Add(const std::string& key, bool value) {
  return Raw(key, value ? "true" : "false");
}

JsonObject& JsonObject::Add(const std::string& key, long long value) {
  return Raw(key, std::to_string(value));
}

JsonObject& JsonObject::Add(const std::string& key, const JsonObject& value) {
  return Raw(key, value.Text());
}

JsonObject& JsonObject::Add(const std::string& key, const std::vector<JsonObject>& values) {
  std::string json = "[";
  for (std::size_t i = 0; i < values.size(); ++i) json += (i ? "," : "") + values[i].Text();
  return Raw(key, json + "]");
}

JsonObject& JsonObject::AddNull(const std::string& key) {
  return Raw(key, "null");
}

std::string JsonObject::Text() const {
  std::string json = "{";
  for (std::size_t i = 0; i < fields_.size(); ++i) {
    json += (i ? "," : "") + Quote(fields_[i].first) + ":" + fields_[i].second;
  }
  return json + "}";
}

namespace {

// Length of the well-formed UTF-8 sequence at text[i], or 0.
std::size_t Utf8Length(const std::string& text, std::size_t i) {
  const auto lead = static_cast<unsigned char>(text[i]);
  const std::size_t length = lead < 0x80           ? 1
                             : (lead >> 5) == 0x6  ? 2
                             : (lead >> 4) == 0xE  ? 3
                             : (lead >> 3) == 0x1E ? 4
                                                   : 0;
  if (length == 0 || i + length > text.size()) return 0;
  for (std::size_t k = 1; k < length; ++k) {
    if ((static_cast<unsigned char>(text[i + k]) & 0xC0) != 0x80) return 0;
  }
  return length;
}

}  // namespace

std::string JsonObject::Quote(const std::string& text) {
  std::string json = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) {
      // Device and file fields may hold any bytes; JSON must stay UTF-8.
      const std::size_t length = Utf8Length(text, i);
      json += length ? text.substr(i, length) : "\\ufffd";
      i += length ? length : 1;
      continue;
    }
    switch (c) {
      case '"':
        json += "\\\"";
        break;
      case '\\':
        json += "\\\\";
        break;
      case '\n':
        json += "\\n";
        break;
      case '\t':
        json += "\\t";
        break;
      default:
        if (byte < 0x20) {
          char escaped[7];
          std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
          json += escaped;
        } else {
          json += c;
        }
    }
    ++i;
  }
  return json + "\"";
}

#include "EraseAdr.h"

#include "text.h"

std::uint32_t EraseStart = 0;
std::uint32_t EraseEnd = 0;

void EraseAdrDialog::FormCreate() {
  EraseStart = 0;
  EraseEnd = 0;
  StartAdrEdit = Hex8(EraseStart);
  EndAdrEdit = Hex8(EraseEnd);
}

void EraseAdrDialog::OKBtnClick() {
  ModalResult = mrNone;
  const EraseRangeCheck check = CheckEraseRange(StartAdrEdit, EndAdrEdit);
  // Each address is kept once its own text passed, also when a later test fails.
  if (check.start) EraseStart = *check.start;
  if (check.end) EraseEnd = *check.end;
  if (!check.problem.empty()) {
    errors_.ShowError(std::string(check.problem));
    return;
  }
  ModalResult = mrOk;
}

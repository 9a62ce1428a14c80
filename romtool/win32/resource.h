// Resource and control identifiers of romtool.exe (also read by windres).
#pragma once

// The erase range dialog's template.
#define IDD_ERASE_ADR 100

// The erase range dialog's controls; OKBtn and CancelBtn are IDOK and IDCANCEL.
#define IDC_BEVEL1 101
#define IDC_LABEL1 102
#define IDC_START_ADR_EDIT 103
#define IDC_LABEL2 104
#define IDC_END_ADR_EDIT 105

// Small Win32 helpers both windows share: the monitor's dots per inch, the form's font,
// and placing a control at its designed place.
#pragma once

#include <windows.h>

#include <string>

#include "view_rules.h"

// The form's font: "ＭＳ Ｐゴシック", Shift-JIS, 12 pixels high at 96 dots per inch.
inline constexpr const char* kFormFontFace = "ＭＳ Ｐゴシック";
inline constexpr int kFormFontPixels = 12;

// The dots per inch the window is drawn at: its monitor's (Windows 10 and later), else
// the system's.
int WindowDpi(HWND window);

// The outer size of a window whose client area is `width` × `height` at `dpi`.
SIZE WindowSizeForClient(int width, int height, DWORD style, DWORD exStyle, int dpi);

// A new font of the form at `dpi`; the caller deletes it.
HFONT MakeFormFont(int dpi);

// Moves `control` to its designed place, scaled to `dpi`.
void Place(HWND control, const PixelRect& designed, int dpi);

// The width and height `text` takes in `font`, in pixels.
SIZE TextExtent(HWND control, HFONT font, const std::wstring& text);

// A control's text as UTF-8, and setting it (only when it changes, so nothing flickers).
std::string ControlText(HWND control);
void SetControlText(HWND control, const std::string& text);

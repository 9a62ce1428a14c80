/*
 * Wraps the Win32 calls for resolution, window size, font and control text. Designed lengths go
 * through ScaleToDpi with a dpi that the caller passes, usually got from WindowDpi, so one value
 * should serve the whole layout. Newer system functions are looked up at run time, with an older
 * call as the fallback.
 */
#include "window_support.h"

#include "wide_text.h"

namespace {

// Returns null where this Windows version lacks the function. Linking to it directly would keep
// the program from starting there. The module handle is not counted, so it is not released.
template <typename Function>
Function User32Function(const char* name) {
  const HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (user32 == nullptr) return nullptr;
  return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(user32, name)));
}

int SystemDpi() {
  const HDC screen = GetDC(nullptr);
  const int dpi = screen != nullptr ? GetDeviceCaps(screen, LOGPIXELSY) : kDesignDpi;
  if (screen != nullptr) ReleaseDC(nullptr, screen);
  return dpi > 0 ? dpi : kDesignDpi;
}

}  // namespace

int WindowDpi(HWND window) {
  using GetDpiForWindowFunction = UINT(WINAPI*)(HWND);
  // Looked up on the first call only; a null result is kept too, and SystemDpi then answers every
  // time.
  static const auto getDpiForWindow = User32Function<GetDpiForWindowFunction>("GetDpiForWindow");
  if (getDpiForWindow != nullptr && window != nullptr) {
    const UINT dpi = getDpiForWindow(window);
    if (dpi > 0) return static_cast<int>(dpi);
  }
  return SystemDpi();
}

SIZE WindowSizeForClient(int width, int height, DWORD style, DWORD exStyle, int dpi) {
  using AdjustForDpiFunction = BOOL(WINAPI*)(LPRECT, DWORD, BOOL, DWORD, UINT);
  static const auto adjustForDpi = User32Function<AdjustForDpiFunction>("AdjustWindowRectExForDpi");
  RECT rect{0, 0, ScaleToDpi(width, dpi), ScaleToDpi(height, dpi)};
  if (adjustForDpi == nullptr ||
      !adjustForDpi(&rect, style, FALSE, exStyle, static_cast<UINT>(dpi))) {
    AdjustWindowRectEx(&rect, style, FALSE, exStyle);
  }
  // The adjusted rectangle grows outward from the client area, so left and top can be negative.
  // The outer size is therefore the difference of the edges, not right and bottom.
  return {rect.right - rect.left, rect.bottom - rect.top};
}

HFONT MakeFormFont(int dpi) {
  // A negative height asks for the height of the characters, without the font's internal leading:
  // -12 at 96 dpi, -18 at 144.
  return CreateFontW(-ScaleToDpi(kFormFontPixels, dpi), 0, 0, 0, FW_NORMAL, FALSE, FALSE, FALSE,
                     SHIFTJIS_CHARSET, OUT_DEFAULT_PRECIS, CLIP_DEFAULT_PRECIS, DEFAULT_QUALITY,
                     VARIABLE_PITCH | FF_MODERN, Utf16OfUtf8(kFormFontFace).c_str());
}

void Place(HWND control, const PixelRect& designed, int dpi) {
  const PixelRect rect = ScaleToDpi(designed, dpi);
  // The stacking order is left alone because it is also the tab order of a window's controls.
  SetWindowPos(control, nullptr, rect.left, rect.top, rect.width, rect.height,
               SWP_NOZORDER | SWP_NOACTIVATE);
}

SIZE TextExtent(HWND control, HFONT font, const std::wstring& text) {
  SIZE size{0, 0};
  const HDC dc = GetDC(control);
  if (dc == nullptr) return size;
  const HGDIOBJ old = SelectObject(dc, font);
  RECT rect{0, 0, 0, 0};
  // As a static control draws it: one line, no prefix characters.
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &rect,
            DT_CALCRECT | DT_SINGLELINE | DT_NOPREFIX);
  size = {rect.right - rect.left, rect.bottom - rect.top};
  // The earlier font goes back before the DC is released, so the caller's font is not left
  // selected in it and can be deleted.
  SelectObject(dc, old);
  ReleaseDC(control, dc);
  return size;
}

std::string ControlText(HWND control) {
  const int length = GetWindowTextLengthW(control);
  std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
  // GetWindowTextLengthW may report more than the real length. The count that GetWindowTextW
  // returns excludes the NUL, so resizing to it drops both the terminator and unused space.
  text.resize(static_cast<std::size_t>(GetWindowTextW(control, text.data(), length + 1)));
  return Utf8OfUtf16(text);
}

void SetControlText(HWND control, const std::string& text) {
  if (ControlText(control) != text) SetWindowTextW(control, Utf16OfUtf8(text).c_str());
}

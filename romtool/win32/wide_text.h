// Text at the boundary to the Win32 API: the program's texts are UTF-8, the API's wide
// calls take UTF-16. Nothing here shows anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// UTF-16 of UTF-8 text. A byte sequence that is not UTF-8 (a stray continuation byte, a
// sequence cut short, an overlong form, a surrogate or a value beyond U+10FFFF) becomes one
// U+FFFD per byte that could not start a character, and the text goes on after it.
std::wstring Utf16OfUtf8(std::string_view text);

// UTF-8 of UTF-16 text. A surrogate without its partner becomes U+FFFD.
std::string Utf8OfUtf16(std::wstring_view text);

// The common file dialogs' filter of a "description|pattern|description|pattern" text:
// each part ends with a NUL, and a second NUL ends the list. A trailing part without its
// pattern is dropped.
std::wstring FileDialogFilter(std::string_view filter);

// The common file dialogs' default extension: the extension without its leading dot.
std::wstring DefaultExtension(std::string_view extension);

// The arguments of a command line after the program's path, split as the system splits
// every program's command line (blanks separate, double quotes group), as UTF-8.
std::vector<std::string> CommandLineArguments(const wchar_t* commandLine);

// Text rules of the Windows process interface, as pure functions: UTF-8 / UTF-16 conversion, the command line
// that the MS C runtime splits back into the original arguments, and the sorted environment block that
// CreateProcessW takes. Compiled on every platform so that the rules are tested everywhere; only the
// Windows implementation (the *_windows.cpp files) uses them.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace platform::windows_text {

// UTF-8 to UTF-16. Nullopt when `text` is not well-formed UTF-8 (overlong forms, surrogates and code points
// above U+10FFFF included): such a text has no UTF-16 form, and guessing one would hand the child
// something other than what was asked for.
std::optional<std::u16string> utf8_to_utf16(std::string_view text);

// UTF-16 to UTF-8. Nullopt when `text` holds an unpaired surrogate.
std::optional<std::string> utf16_to_utf8(std::u16string_view text);

// UTF-16 to UTF-8, each unpaired surrogate replaced by U+FFFD: for text that is only shown.
std::string utf16_to_utf8_lossy(std::u16string_view text);

// UTF-8 to UTF-16, each maximal invalid sequence replaced by U+FFFD: for text that is only shown.
std::u16string utf8_to_utf16_lossy(std::string_view text);

// Appends `argument` to `command_line` so that the MS C runtime's parser yields it back as one argument,
// byte for byte: an empty argument or one with blanks or quotes is quoted, quotes are escaped, and the
// backslashes before a quote or before the closing quote are doubled. Backslashes elsewhere stay as they are.
void append_argument(std::string& command_line, std::string_view argument);

// The whole command line for `program` (the first word, which the runtime reads up to the next blank, or
// between quotes without any escapes) and `arguments`, separated by single blanks. Nullopt when the program
// path holds a double quote, which no first word can carry (and no Windows path holds).
std::optional<std::string> build_command_line(std::string_view program, const std::vector<std::string>& arguments);

// The name of an environment entry "NAME=value": everything before the first '=' that is not the first
// character (the hidden per-drive entries such as "=C:=C:\dir" have names that start with '=').
std::u16string_view entry_name(std::u16string_view entry);

// Three-way comparison of two variable names, < 0, 0 or > 0.
using NameOrder = int (*)(std::u16string_view, std::u16string_view);

// The order of names in a Windows environment block: code unit by code unit after upper-casing, so that
// names that differ only in case are equal. This portable version upper-cases ASCII letters only; the
// Windows implementation passes the system's own ordinal comparison, which knows every letter.
int compare_names_upper_ordinal(std::u16string_view a, std::u16string_view b);

struct WideEnvChange {
    std::u16string name;
    std::optional<std::u16string> value;  // nullopt removes the name
};

// Applies `changes`, in order, to `entries` ("NAME=value" each): every entry whose name equals a changed
// name under `order` is dropped, whatever its case, and a set value is added under the changed name's own
// spelling. The result is sorted by name under `order`, stably, as CreateProcessW wants its block. Nullopt
// when a change cannot be written into a block: an empty name, a name with '=' after its first character,
// or a NUL in a name or value.
std::optional<std::vector<std::u16string>> merge_environment(std::vector<std::u16string> entries,
                                                             const std::vector<WideEnvChange>& changes,
                                                             NameOrder order);

// The block form: each entry followed by a NUL, and one more NUL at the end (two for an empty list, which
// is how an empty block is written).
std::u16string environment_block(const std::vector<std::u16string>& entries);

}  // namespace platform::windows_text

// Small text helpers shared by units that must not depend on each other.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

// Equal when upper- and lower-case ASCII letters are taken as the same;
// every other byte must match exactly.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// A value from outside as a log line may show it: control characters (C0,
// DEL, C1), line and paragraph separators, bidirectional formatting marks and
// bytes that are not UTF-8 are escaped (\n, \r, \t, \x1b, \u0085, \u202e),
// and so is the backslash, so that no value can end a line or pass for other
// text. Printable text of any script stays as it is.
std::string escapeControls(std::string_view text);

// The same, at most maxBytes long before a "…" that marks a cut; an escape or
// character is never split.
std::string escapeControls(std::string_view text, std::size_t maxBytes);

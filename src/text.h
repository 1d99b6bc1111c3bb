// Small text helpers shared by units that must not depend on each other.
#pragma once

#include <string_view>

// Equal when upper- and lower-case ASCII letters are taken as the same;
// every other byte must match exactly.
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

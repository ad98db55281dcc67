// ASCII letters without regard to case, as protocols on the wire compare
// names (HTTP header names, schemes and hosts): only A-Z fold, every other
// byte stays as it is, whatever the locale.
#pragma once
#include <cstddef>
#include <string_view>

constexpr char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// Whether a and b are the same text but for the case of ASCII letters.
constexpr bool ascii_iequal(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (ascii_lower(a[i]) != ascii_lower(b[i]))
            return false;
    return true;
}

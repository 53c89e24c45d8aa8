// Small text helpers our programs share.
#pragma once

#include <cstddef>
#include <string_view>

namespace kq6082::tools {

// Equal but for the case of ASCII letters (command words, SCPI keywords, unit
// suffixes: all ASCII, and the same whatever the locale).
constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    constexpr auto fold = [](char c) {
        return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    };
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (fold(a[i]) != fold(b[i])) return false;
    return true;
}

}  // namespace kq6082::tools

// ASCII-only letter case, for texts compared by rules that fold A-Z and nothing else.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::core {

// A-Z become a-z; every other byte stays.
inline std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace kestrune::core

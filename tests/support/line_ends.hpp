// Line ends as some servers send them: the same text with every line feed sent as a carriage
// return and line feed. Shared by the fake provider program and the tests that replay streams.
#pragma once

#include <string>
#include <string_view>

namespace kestrune::test {

inline std::string crlf_copy(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (char c : text) {
        if (c == '\n') out += '\r';
        out += c;
    }
    return out;
}

}  // namespace kestrune::test

// Where the kestrune-fake-mcp fixture is: $KESTRUNE_FAKE_MCP (set by the test runner), else the
// name alone, found on PATH.
#pragma once

#include <cstdlib>
#include <string>

namespace kestrune::test {

inline std::string fake_mcp_program() {
    const char* path = std::getenv("KESTRUNE_FAKE_MCP");
    return path ? path : "kestrune-fake-mcp";
}

}  // namespace kestrune::test

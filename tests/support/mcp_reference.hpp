// The MCP reference programs that scripts/setup installs with npm (the "everything" server and the
// conformance suite): where they are, and the everything server started over Streamable HTTP.
// $KESTRUNE_MCP_REFERENCE_DIR (set by the test runner from CMake) names the folder holding their
// package.json; its node_modules/.bin has the programs.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "platform/process.hpp"

namespace kestrune::test {

// node_modules/.bin/<name> of the installed reference packages, when it is there.
std::optional<std::filesystem::path> mcp_reference_program(std::string_view name);

// Whether a missing reference package must fail a test rather than skip it: the full test run
// (scripts/test, what CI runs) installs the packages first and sets KESTRUNE_REQUIRE_MCP_REFERENCE=1.
bool mcp_reference_required();

// The sentence a test skips or fails with when the packages are not installed.
std::string mcp_reference_missing_text();

// `mcp-server-everything streamableHttp` listening on a free loopback port; ended (its whole
// process group) with the object.
struct ReferenceHttpServer {
    std::unique_ptr<platform::process::Child> child;
    // "http://127.0.0.1:PORT/mcp"
    std::string url;
};
core::Result<ReferenceHttpServer> start_reference_http_server();

}  // namespace kestrune::test

// In a test body: skips the test (or fails it where the packages are required) when the reference
// program is missing, else declares `var` as its path.
#define KESTRUNE_MCP_REFERENCE_OR_SKIP(var, name)                                          \
    const auto var##_found = ::kestrune::test::mcp_reference_program(name);                \
    if (!var##_found) {                                                                    \
        if (::kestrune::test::mcp_reference_required())                                   \
            FAIL() << ::kestrune::test::mcp_reference_missing_text();                      \
        GTEST_SKIP() << ::kestrune::test::mcp_reference_missing_text();                    \
    }                                                                                      \
    const std::filesystem::path var = *var##_found

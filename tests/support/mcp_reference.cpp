#include "support/mcp_reference.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

namespace kestrune::test {
namespace {

using namespace std::chrono_literals;

// A loopback TCP socket, closed with the object.
struct Socket {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    ~Socket() {
        if (fd >= 0) ::close(fd);
    }
};

sockaddr_in loopback(uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// A port the kernel just handed out; the server binds it a moment later.
core::Result<uint16_t> free_port() {
    Socket s;
    sockaddr_in address = loopback(0);
    if (s.fd < 0 || ::bind(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return core::fail("no free loopback port");
    socklen_t length = sizeof address;
    if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&address), &length) != 0)
        return core::fail("no free loopback port");
    return ntohs(address.sin_port);
}

bool accepts(uint16_t port) {
    Socket s;
    sockaddr_in address = loopback(port);
    return s.fd >= 0 && ::connect(s.fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

std::optional<std::filesystem::path> mcp_reference_program(std::string_view name) {
    const char* dir = std::getenv("KESTRUNE_MCP_REFERENCE_DIR");
    if (!dir || !*dir) return std::nullopt;
    auto path = std::filesystem::path(dir) / "node_modules" / ".bin" / std::string(name);
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) return std::nullopt;
    return path;
}

bool mcp_reference_required() {
    const char* required = std::getenv("KESTRUNE_REQUIRE_MCP_REFERENCE");
    return required && std::string_view(required) == "1";
}

std::string mcp_reference_missing_text() {
    const char* dir = std::getenv("KESTRUNE_MCP_REFERENCE_DIR");
    return std::string("the MCP reference packages are not installed in ") + (dir ? dir : "(KESTRUNE_MCP_REFERENCE_DIR unset)") +
           ": run scripts/setup";
}

core::Result<ReferenceHttpServer> start_reference_http_server() {
    auto program = mcp_reference_program("mcp-server-everything");
    if (!program) return core::fail(mcp_reference_missing_text());
    const uint16_t port = TRY(free_port());
    platform::process::Spec spec;
    spec.program = program->string();
    spec.args = {"streamableHttp"};
    spec.env = {{"PORT", std::to_string(port)}};
    // It logs every request on standard output: nobody reads it here.
    spec.stdout_mode = platform::process::Stdio::null;
    spec.stderr_mode = platform::process::Stdio::inherit;
    auto child = TRY(platform::process::Child::spawn(spec));
    const auto until = std::chrono::steady_clock::now() + 30s;
    while (!accepts(port)) {
        if (child->try_wait()) return core::fail("mcp-server-everything exited before it listened");
        if (std::chrono::steady_clock::now() > until)
            return core::fail("mcp-server-everything did not listen on port " + std::to_string(port) + " within 30 s");
        std::this_thread::sleep_for(20ms);
    }
    return ReferenceHttpServer{std::move(child), "http://127.0.0.1:" + std::to_string(port) + "/mcp"};
}

}  // namespace kestrune::test

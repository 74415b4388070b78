#include "tools/shell.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>

#include "core/failure.hpp"
#include "core/unicode.hpp"
#include "platform/process.hpp"
#include "tools/path_sandbox.hpp"
#include "tools/tool_args.hpp"

namespace kestrune::tools {

using nlohmann::json;

std::string shell_output_text(std::string_view raw) {
    std::string text = core::unicode::repair_utf8(raw);
    if (text.size() <= kShellOutputMaxBytes) return text;
    std::string cut{core::unicode::truncate_bytes(text, kShellOutputMaxBytes)};
    cut += "... (truncated)";
    return cut;
}

namespace shell_detail {

// Limits beyond this (about 31 years) are treated as no limit, so deadline arithmetic cannot
// overflow.
inline constexpr std::uint64_t kShellUnboundedMs = 1'000'000'000'000ULL;

ToolOutput shell_exec(const json& args, const ToolContext& context) {
    const std::string command = arg_text(args, "command");
    const std::string cwd = arg_text(args, "cwd", ".");
    const std::uint64_t timeout_ms = arg_u64(args, "timeout_ms", kShellDefaultTimeoutMs);
    std::map<std::string, std::string> env;
    if (args.is_object()) {
        if (auto it = args.find("env"); it != args.end() && it->is_object()) {
            for (const auto& [key, value] : it->items()) {
                if (value.is_string()) env[key] = value.get<std::string>();
            }
        }
    }
    if (command.empty())
        return ToolOutput::failure_of("empty command", core::failure<core::FailureCode::tool_empty_command>());
    for (std::string_view pattern : kShellDeniedPatterns) {
        if (command.find(pattern) != std::string::npos)
            return ToolOutput::failure_of(fmt::format("dangerous command pattern detected: {}", pattern),
                                          core::failure<core::FailureCode::tool_dangerous_command>(pattern));
    }

    platform::process::Spec spec = platform::process::shell(command);
    if (context.workspace_root) {
        auto resolved = resolve_workspace_path(cwd, context);
        if (!resolved) return ToolOutput::failure_of(resolved.error());
        spec.cwd = resolved->resolved.string();
    }
    spec.env = std::move(env);
    spec.stdin_mode = platform::process::Stdio::inherit;
    if (timeout_ms < kShellUnboundedMs) spec.timeout = std::chrono::milliseconds(timeout_ms);

    auto output = platform::process::run(spec);
    if (!output)
        return ToolOutput::failure_of("failed to spawn command: " + output.error().message(),
                                      core::failure<core::FailureCode::tool_spawn_failed>());
    if (output->timed_out || output->cancelled)
        return ToolOutput::failure_of(
            fmt::format("command timed out after {}ms", timeout_ms),
            core::failure<core::FailureCode::tool_timed_out>(std::max<uint64_t>(1, (timeout_ms + 500) / 1000)));

    json result{{"command", command},
                {"exit_code", static_cast<std::int32_t>(output->exit_code)},
                {"stdout", shell_output_text(output->stdout)},
                {"stderr", shell_output_text(output->stderr)},
                {"cwd", cwd}};
    if (output->exit_code == 0) return ToolOutput::ok(std::move(result));
    ToolOutput failed;
    failed.success = false;
    failed.output = std::move(result);
    failed.error = fmt::format("exit code: {}", output->exit_code);
    return failed;
}

}  // namespace shell_detail

ToolPtr make_shell_exec_tool() {
    json properties{{"command", text_property("Shell command to execute")},
                    {"cwd", property("string", "Working directory (defaults to workspace root)", ".")},
                    {"timeout_ms", property("integer", "Timeout in milliseconds", 30000)},
                    {"env", {{"type", "object"}, {"description", "Additional environment variables"}}}};
    return make_tool({"shell.exec", "Execute a shell command in the workspace directory", RiskLevel::High,
                      object_schema(std::move(properties), {"command"})},
                     shell_detail::shell_exec);
}

}  // namespace kestrune::tools

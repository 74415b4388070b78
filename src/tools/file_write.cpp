/*
 * Writes tool-supplied text into workspace files, either as whole content or as an exact
 * replacement inside existing text. Both handlers first turn the given path into a resolved one
 * through the sandbox, and that resolved path is what they read and write, while their answers
 * repeat the path as given. The new content is built completely in memory and then handed to one
 * atomic write, so a refusal or read error on the way leaves the target as it was. The handlers
 * keep no state between calls; the factory functions at the end pair them with their argument
 * schemas.
 */
#include "tools/file_write.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

#include "core/failure.hpp"
#include "core/unicode.hpp"
#include "platform/atomic_file.hpp"
#include "tools/path_sandbox.hpp"
#include "tools/tool_args.hpp"

namespace kestrune::tools {

namespace fs = std::filesystem;
using nlohmann::json;

namespace file_write_detail {

// Bytes that are not valid UTF-8 are refused rather than repaired: patch_file writes back what it
// reads here, so a repair would alter parts of the file the patch never named.
core::Result<std::string> read_file_text(const fs::path& path) {
    auto data = TRY(read_whole_file(path));
    if (!core::unicode::is_valid_utf8(data)) return core::fail("stream did not contain valid UTF-8");
    return data;
}

// An empty path, the root itself or an existing folder can never be replaced by a file; refuse
// before anything is created.
std::optional<std::string> refuse_directory_target(std::string_view input, const fs::path& resolved,
                                                   const ToolContext& context) {
    // The error_code overload of is_directory answers false for a target that does not exist yet,
    // which is the normal case for a new file, instead of throwing.
    std::error_code ec;
    bool is_root = false;
    if (context.workspace_root) is_root = resolved == context.workspace_root->path();
    // An empty filename means the resolved path ends in a separator, as in "notes/", and so names
    // a folder even if none exists there.
    if (input.empty() || is_root || resolved.filename().empty() || fs::is_directory(resolved, ec))
        return std::string("failed to write: target is a directory");
    return std::nullopt;
}

// The directory check has to come before create_directories, because a refused call must leave no
// new folders behind.
ToolOutput write_file(const json& args, const ToolContext& context) {
    const std::string path = arg_text(args, "path");
    const std::string content = arg_text(args, "content");
    const bool create_dirs = arg_bool(args, "create_dirs", true);
    auto resolved = resolve_tool_path(path, context);
    if (!resolved) return ToolOutput::failure_of(resolved.error());
    if (auto refusal = refuse_directory_target(path, *resolved, context))
        return ToolOutput::failure_of(*refusal, core::failure<core::FailureCode::tool_target_is_folder>());

    // Has to be read before the write, since afterwards the target exists in either case and
    // "created" could no longer be told from "overwritten".
    const bool existed = read_file_text(*resolved).has_value();
    // Parent folders that already exist are no error for create_directories. When a later step
    // fails, folders made here stay.
    if (create_dirs && resolved->has_parent_path()) {
        std::error_code ec;
        fs::create_directories(resolved->parent_path(), ec);
        if (ec) return ToolOutput::failure_of("failed to create dirs: " + os_error_text(ec));
    }
    auto written = write_file_atomically(*resolved, content);
    if (!written) return ToolOutput::failure_of(written.error());
    return ToolOutput::ok(json{{"path", path},
                               {"bytes_written", static_cast<std::uint64_t>(content.size())},
                               {"action", existed ? "overwritten" : "created"}});
}

// Reads the whole file, builds the patched text beside it and replaces the file in one write. The
// original text stays unchanged throughout, so positions found in it remain valid and its size can
// still be reported at the end.
ToolOutput patch_file(const json& args, const ToolContext& context) {
    const std::string path = arg_text(args, "path");
    const std::string old_text = arg_text(args, "old_text");
    const std::string new_text = arg_text(args, "new_text");
    const bool replace_all = arg_bool(args, "replace_all", false);
    auto resolved = resolve_tool_path(path, context);
    if (!resolved) return ToolOutput::failure_of(resolved.error());
    auto text = read_file_text(*resolved);
    if (!text) {
        // Only ENOENT is reported as a missing file; other read errors, such as denied access, get
        // the read-failed code.
        const bool missing = text.error().code() == ENOENT;
        return ToolOutput::failure_of("failed to read file: " + text.error().message(),
                                      missing ? core::failure<core::FailureCode::tool_not_found>()
                                              : core::failure<core::FailureCode::tool_read_failed>());
    }
    // An empty old_text is found at position 0 of any text, even an empty one, so it never ends
    // here and reaches the branch for empty text below.
    if (text->find(old_text) == std::string::npos)
        return ToolOutput::failure_of("old_text not found in file (patch conflict)",
                                      core::failure<core::FailureCode::tool_patch_conflict>());

    std::string result;
    std::uint64_t replacements = 0;
    if (old_text.empty()) {
        // The empty text occurs before every character and at the end.
        if (!replace_all) {
            result = new_text + *text;
            replacements = 1;
        } else {
            // Steps by whole characters so that new_text never lands inside a multi-byte sequence.
            // With "ab" and new_text "-" the result is "-a-b-" with 3 replacements; an empty file
            // gets new_text once.
            size_t pos = 0;
            while (pos < text->size()) {
                size_t start = pos;
                core::unicode::decode_next(*text, pos);
                result += new_text;
                result.append(*text, start, pos - start);
                ++replacements;
            }
            result += new_text;
            ++replacements;
        }
    } else {
        // The search resumes behind each match in the original text, so matches do not overlap and
        // inserted text is not searched again. Replacing all "aa" in "aaa" by "b" gives "ba" with
        // 1 replacement.
        size_t from = 0;
        for (;;) {
            size_t at = text->find(old_text, from);
            if (at == std::string::npos) break;
            result.append(*text, from, at - from);
            result += new_text;
            from = at + old_text.size();
            ++replacements;
            if (!replace_all) break;
        }
        // Copies the rest after the last match; without it the file would be cut off there.
        result.append(*text, from, std::string::npos);
    }
    auto written = write_file_atomically(*resolved, result);
    if (!written) return ToolOutput::failure_of(written.error());
    return ToolOutput::ok(json{{"path", path},
                               {"replacements", replacements},
                               {"old_size", static_cast<std::uint64_t>(text->size())},
                               {"new_size", static_cast<std::uint64_t>(result.size())}});
}

}  // namespace file_write_detail

// The two prefixes let the caller tell a failed write of the temporary file from a failed rename
// over the target.
core::Status write_file_atomically(const fs::path& target, std::string_view content) {
    return platform::write_file_atomically(target, content, 0666, {"failed to write: ", "failed to rename: "});
}

ToolPtr make_file_write_tool() {
    // The default shown for create_dirs has to agree with the fallback in write_file, which
    // applies when the argument is absent.
    json properties{{"path", text_property("File path relative to workspace root")},
                    {"content", text_property("Full file content")},
                    {"create_dirs", property("boolean", "Create parent directories if needed", true)}};
    return make_tool({"file.write", "Write content to a file (creates or overwrites)", RiskLevel::Medium,
                      object_schema(std::move(properties), {"path", "content"})},
                     file_write_detail::write_file);
}

ToolPtr make_file_patch_tool() {
    return make_tool({"file.patch", "Apply a targeted text replacement to a file", RiskLevel::Medium,
                      object_schema({{"path", text_property("File path relative to workspace root")},
                                     {"old_text", text_property("Text to find (must match exactly)")},
                                     {"new_text", text_property("Replacement text")},
                                     {"replace_all", property("boolean", "Replace all occurrences", false)}},
                                    {"path", "old_text", "new_text"})},
                     file_write_detail::patch_file);
}

}  // namespace kestrune::tools

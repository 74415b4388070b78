#include "local_models/llama_runtime.hpp"

#include <mutex>

#include "core/digest.hpp"
#include "core/log.hpp"
#include "core/record_impl.hpp"
#include "local_models/manager.hpp"
#include "local_models/runtime_archive.hpp"
#include "local_models/tree.hpp"
#include "platform/atomic_file.hpp"

extern "C" {
extern const char kestrune_runtime_archive_begin[];
extern const char kestrune_runtime_archive_end[];
}

namespace kestrune::local_models {

KESTRUNE_RECORD_FIELDS(RuntimeStatus, status, version, executable, checked_at_ms, error)

namespace runtime_detail {
namespace fs = std::filesystem;
constexpr std::string_view kTarget = "kestrune_desktop::local_models";

// A file's text, or nothing when it is missing or cannot be read.
std::optional<std::string> file_text(const fs::path& path) {
    auto text = read_optional_file(path);
    if (!text) return std::nullopt;
    return std::move(*text);
}

core::Status write_staged_manifest(const fs::path& staged, const fs::path& runtime_dir, std::string_view missing_text,
                                   std::string_view fallback_version, uint64_t installed_at_ms) {
    const fs::path program = server_program_path(staged);
    std::error_code ec;
    if (!fs::exists(program, ec)) return core::fail(std::string(missing_text));
    // Archives made on other systems often carry no mode bits: the server must run.
    fs::permissions(program, fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add, ec);
    if (ec) return core::fail(file_error_text(ec));
    std::string version(fallback_version);
    if (auto bundled = file_text(staged / "bundled-runtime.json")) {
        if (auto read = core::json::from_text<BundledRuntimeManifest>(*bundled)) version = read->version;
    }
    auto digest = core::sha256_file_hex(program);
    if (!digest) return core::fail("the installed llama-server could not be read");
    const RuntimeManifest manifest{version, server_program_path(runtime_dir).string(), installed_at_ms,
                                   std::move(*digest)};
    return platform::write_file_synced(runtime_manifest_path(staged), pretty_json(manifest));
}

}  // namespace runtime_detail

std::filesystem::path runtime_folder(const std::filesystem::path& root) {
    return root / "runtime";
}
std::filesystem::path server_program_path(const std::filesystem::path& runtime_dir) {
    return runtime_dir / kServerProgramName;
}
std::filesystem::path runtime_manifest_path(const std::filesystem::path& runtime_dir) {
    return runtime_dir / "runtime.json";
}

std::optional<RuntimeManifest> read_runtime_manifest(const std::filesystem::path& runtime_dir) {
    auto text = runtime_detail::file_text(runtime_manifest_path(runtime_dir));
    if (!text) return std::nullopt;
    auto manifest = core::json::from_text<RuntimeManifest>(*text);
    if (!manifest) return std::nullopt;
    return std::move(*manifest);
}

RuntimeStatus read_runtime_status(const std::filesystem::path& runtime_dir, uint64_t now_ms) {
    RuntimeStatus status;
    status.checked_at_ms = now_ms;
    const auto program = server_program_path(runtime_dir);
    std::error_code ec;
    if (!std::filesystem::exists(program, ec) || ec) return status;
    status.status = RuntimeStatusKind::ready;
    if (auto manifest = read_runtime_manifest(runtime_dir)) status.version = manifest->version;
    status.executable = program.string();
    return status;
}

core::Status install_runtime_archive(std::string_view archive, const std::filesystem::path& runtime_dir,
                                     std::string_view missing_server_text, std::string_view fallback_version,
                                     uint64_t installed_at_ms) {
    return unpack_runtime_archive(archive, runtime_dir, [&](const std::filesystem::path& staged) {
        return runtime_detail::write_staged_manifest(staged, runtime_dir, missing_server_text, fallback_version,
                                                     installed_at_ms);
    });
}

RuntimeStatus install_embedded_runtime(LocalModelManager& manager) {
    const auto dir = runtime_folder(manager.root());
    RuntimeStatus first = read_runtime_status(dir, manager.now_ms());
    if (first.status == RuntimeStatusKind::ready) return first;
    const EmbeddedRuntimeArchive archive = manager.embedded_runtime();
    if (archive.bytes.empty()) return first;
    auto installed = install_runtime_archive(archive.bytes, dir, kEmbeddedWithoutServerText, kEmbeddedVersionFallback,
                                             manager.now_ms());
    if (!installed) {
        core::log::warn(runtime_detail::kTarget, kEmbeddedUnpackFailedLog, {{"error", installed.error().full_text()}});
        return first;
    }
    return read_runtime_status(dir, manager.now_ms());
}

RuntimeStatus local_runtime_status(LocalModelManager& manager) {
    if (!manager.runtime_tasks.keys().empty()) {
        RuntimeStatus installing;
        installing.status = RuntimeStatusKind::installing;
        installing.checked_at_ms = manager.now_ms();
        return installing;
    }
    std::lock_guard lock(manager.state_mutex);
    return install_embedded_runtime(manager);
}

std::string_view carried_runtime_archive() {
    return std::string_view(kestrune_runtime_archive_begin,
                            static_cast<size_t>(kestrune_runtime_archive_end - kestrune_runtime_archive_begin));
}

void log_embedded_runtime(const LocalModelManager& manager) {
    const bool carried = !manager.embedded_runtime().bytes.empty();
    core::log::info(runtime_detail::kTarget, carried ? kRuntimeEmbeddedLog : kRuntimeNotEmbeddedLog);
}

}  // namespace kestrune::local_models

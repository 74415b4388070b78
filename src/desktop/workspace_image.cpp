#include "desktop/workspace_image.hpp"

#include <filesystem>
#include <fstream>
#include <system_error>

#include "desktop/commands/artifact_sniff.hpp"
#include "security/artifact_file.hpp"
#include "tools/path_sandbox.hpp"

namespace kestrune::desktop {

namespace fs = std::filesystem;

namespace {

bool has_bytes(std::string_view b, std::size_t at, std::string_view expected) {
    return b.size() >= at + expected.size() && b.substr(at, expected.size()) == expected;
}

// The type a raster extension promises; empty for anything else (SVG included).
std::string type_of_extension(std::string_view name) {
    const auto ext = artifact_file_extension(name);
    if (!ext) return {};
    const std::string lower = *security::lowercase_ascii(std::string_view(*ext));
    if (lower == "png") return "image/png";
    if (lower == "jpg" || lower == "jpeg") return "image/jpeg";
    if (lower == "gif") return "image/gif";
    if (lower == "webp") return "image/webp";
    if (lower == "bmp") return "image/bmp";
    if (lower == "ico") return "image/x-icon";
    if (lower == "avif") return "image/avif";
    return {};
}

}  // namespace

std::string raster_image_type(std::string_view b) {
    using namespace std::string_view_literals;
    if (has_bytes(b, 0, "\x89PNG\r\n\x1a\n"sv)) return "image/png";
    if (has_bytes(b, 0, "\xff\xd8\xff"sv)) return "image/jpeg";
    if (has_bytes(b, 0, "GIF87a"sv) || has_bytes(b, 0, "GIF89a"sv)) return "image/gif";
    if (has_bytes(b, 0, "RIFF"sv) && has_bytes(b, 8, "WEBP"sv)) return "image/webp";
    if (has_bytes(b, 0, "BM"sv) && b.size() >= 26) return "image/bmp";
    if (has_bytes(b, 0, "\x00\x00\x01\x00"sv) && b.size() >= 22) return "image/x-icon";
    if (has_bytes(b, 4, "ftypavif"sv) || has_bytes(b, 4, "ftypavis"sv)) return "image/avif";
    return {};
}

core::Result<WorkspaceImage> read_workspace_image(std::string_view path, const std::vector<std::string>& roots) {
    const fs::path requested{std::string(path)};
    if (path.empty() || !requested.is_absolute()) return core::fail("not an absolute path");
    std::error_code ec;
    // Links resolved: a link inside a folder that points out of it is judged by its target.
    const fs::path real = fs::canonical(requested, ec);
    if (ec) return core::fail("not found");
    const std::string expected = type_of_extension(real.filename().string());
    if (expected.empty() || expected != type_of_extension(requested.filename().string()))
        return core::fail("not a raster image");
    bool inside = false;
    for (const auto& root : roots) {
        if (root.empty()) continue;
        const fs::path real_root = fs::canonical(fs::path(root), ec);
        if (!ec && tools::is_within_folder(real, real_root)) {
            inside = true;
            break;
        }
    }
    if (!inside) return core::fail("outside every workspace folder");
    if (!fs::is_regular_file(real, ec)) return core::fail("not a file");
    auto bytes = tools::read_whole_file(real);
    if (!bytes) return core::fail("unreadable");
    if (raster_image_type(*bytes) != expected) return core::fail("content is not the named image type");
    return WorkspaceImage{expected, std::move(*bytes)};
}

}  // namespace kestrune::desktop

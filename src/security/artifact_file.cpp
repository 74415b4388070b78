#include "security/artifact_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "core/digest.hpp"
#include "core/unicode.hpp"

namespace kestrune::security {
namespace artifact_file_detail {

core::Error file_system_error(const std::error_code& ec, const std::filesystem::path& path) {
    return core::Error(fmt::format("{}: {}", ec.message(), path.string()), ec.value());
}

bool lies_inside(const std::filesystem::path& dir, const std::filesystem::path& file) {
    auto d = dir.begin();
    auto f = file.begin();
    for (; d != dir.end(); ++d, ++f) {
        // A canonical folder path may end in an empty component ("/a/b/"); it matches anything.
        if (d->empty()) continue;
        if (f == file.end() || *d != *f) return false;
    }
    return true;
}

}  // namespace artifact_file_detail

core::Result<std::string> read_verified_artifact_file(const std::filesystem::path& artifact_dir,
                                                      std::string_view storage_path, int64_t size_bytes,
                                                      std::string_view sha256) {
    namespace d = artifact_file_detail;
    std::error_code ec;
    auto dir = std::filesystem::canonical(artifact_dir, ec);
    if (ec) return core::fail(d::file_system_error(ec, artifact_dir));
    std::filesystem::path stored(storage_path);
    auto file = std::filesystem::canonical(stored, ec);
    if (ec) return core::fail(d::file_system_error(ec, stored));
    if (!d::lies_inside(dir, file)) return core::fail(std::string(kArtifactEscapedError));

    // The checked path has no links left; O_NOFOLLOW keeps a link swapped in since then from
    // redirecting the read.
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return core::fail(d::file_system_error(std::error_code(errno, std::generic_category()), file));
    std::string bytes;
    std::vector<char> buffer(1 << 16);
    // Never more than one byte past the limit is held, however large the file is.
    while (bytes.size() <= kArtifactSizeLimit) {
        size_t want = std::min<size_t>(buffer.size(), kArtifactSizeLimit + 1 - bytes.size());
        ssize_t n = ::read(fd, buffer.data(), want);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            auto err = std::error_code(errno, std::generic_category());
            ::close(fd);
            return core::fail(d::file_system_error(err, file));
        }
        if (n == 0) break;
        bytes.append(buffer.data(), static_cast<size_t>(n));
    }
    ::close(fd);
    if (bytes.size() > kArtifactSizeLimit) return core::fail(std::string(kArtifactTooLargeError));
    if (size_bytes < 0 || bytes.size() != static_cast<uint64_t>(size_bytes)) {
        return core::fail(std::string(kArtifactSizeMismatchError));
    }
    if (core::sha256_hex(bytes) != sha256) return core::fail(std::string(kArtifactIntegrityError));
    return bytes;
}

std::string text_mime_for_extension(std::optional<std::string_view> extension) {
    if (!extension) return "text/plain";
    const auto& e = *extension;
    if (e == "md" || e == "markdown") return "text/markdown";
    if (e == "htm" || e == "html") return "text/html";
    if (e == "css") return "text/css";
    if (e == "csv") return "text/csv";
    if (e == "xml") return "text/xml";
    if (e == "json") return "application/json";
    return "text/plain";
}

std::optional<std::string> lowercase_ascii(std::optional<std::string_view> text) {
    if (!text) return std::nullopt;
    std::string out(*text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::optional<std::string> decode_text_bytes(std::string_view bytes) {
    if (bytes.find('\0') != std::string_view::npos) return std::nullopt;
    if (bytes.starts_with("\xEF\xBB\xBF")) bytes.remove_prefix(3);
    if (!core::unicode::is_valid_utf8(bytes)) return std::nullopt;
    return std::string(bytes);
}

std::string path_display_name(const std::filesystem::path& path) {
    std::string_view text = path.native();
    std::string_view last;
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t slash = text.find('/', pos);
        if (slash == std::string_view::npos) slash = text.size();
        auto component = text.substr(pos, slash - pos);
        // "." after the first component adds nothing; a leading "." is no name either.
        if (!component.empty() && component != ".")
            last = component;
        else if (component == "." && pos == 0)
            last = component;
        pos = slash + 1;
    }
    if (last.empty() || last == "." || last == "..") return core::unicode::repair_utf8(text);
    return core::unicode::repair_utf8(last);
}

std::string normalize_path_text(std::string_view path_text) {
    auto trimmed = core::unicode::trim_unicode(path_text);
    if (trimmed.empty()) return "";
    std::string joined(trimmed);
    if (!joined.starts_with('/')) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        if (!ec) joined = cwd.string() + "/" + joined;
    }
    bool absolute = joined.starts_with('/');
    std::vector<std::string_view> parts;
    std::string_view rest = joined;
    size_t pos = 0;
    while (pos <= rest.size()) {
        size_t slash = rest.find('/', pos);
        if (slash == std::string_view::npos) slash = rest.size();
        auto component = rest.substr(pos, slash - pos);
        if (component == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!component.empty() && component != ".") {
            parts.push_back(component);
        }
        pos = slash + 1;
    }
    std::string out = absolute ? "/" : "";
    for (size_t i = 0; i < parts.size(); ++i) {
        if (i > 0) out += '/';
        out += parts[i];
    }
    return out;
}

}  // namespace kestrune::security

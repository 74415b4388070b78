// The embedded web interface: a constant table from URL path to brotli-compressed bytes, built
// from web/dist at build time, and the serving rules of the page's origin (content types, the
// content security policy on HTML, every unknown path answered with the page).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"

namespace kestrune::desktop {

inline constexpr std::string_view kContentSecurityPolicy =
    "default-src 'self'; img-src 'self' data: https:; style-src 'self' 'unsafe-inline'; script-src 'self'; "
    "worker-src 'self' blob:; frame-src http: https:";

// Where the served files come from: the embedded table or, in development, a folder on disk.
class AssetSource {
public:
    virtual ~AssetSource() = default;
    virtual bool contains(std::string_view key) const = 0;
    // The uncompressed bytes of a key.
    virtual core::Result<std::string> read(std::string_view key) const = 0;
    // The bytes of a key as they are stored brotli-compressed, when the source keeps them so.
    virtual std::optional<std::string_view> stored_brotli(std::string_view key) const {
        (void)key;
        return std::nullopt;
    }
    // The CSP sources of the scripts ("'sha256-…'"), appended to script-src on pages.
    virtual std::vector<std::string> script_sources() const = 0;
    virtual std::size_t size() const = 0;
};

class EmbeddedAssets final : public AssetSource {
public:
    struct Entry {
        std::string_view compressed;
        uint64_t raw_size = 0;
        std::string_view script_source;
    };

    // The table linked into this executable (empty when it was built without the interface).
    static const EmbeddedAssets& instance();
    // Parses a packed blob; the blob must outlive the table.
    static core::Result<EmbeddedAssets> parse(std::string_view blob);

    bool contains(std::string_view key) const override;
    core::Result<std::string> read(std::string_view key) const override;
    std::optional<std::string_view> stored_brotli(std::string_view key) const override;
    std::vector<std::string> script_sources() const override;
    std::size_t size() const override { return entries_.size(); }
    std::vector<std::string> keys() const;

private:
    std::unordered_map<std::string, Entry> entries_;
};

// Serves the files of a folder (KESTRUNE_WEB_DIR); paths never leave the folder.
class DirectoryAssets final : public AssetSource {
public:
    explicit DirectoryAssets(std::filesystem::path root);
    bool contains(std::string_view key) const override;
    core::Result<std::string> read(std::string_view key) const override;
    std::vector<std::string> script_sources() const override { return {}; }
    std::size_t size() const override;

private:
    std::optional<std::filesystem::path> resolve(std::string_view key) const;
    std::filesystem::path root_;
};

// How long a browser may keep a file whose name carries its content's hash (the bundler's
// assets/NAME-HASH.ext): it never changes under that name.
inline constexpr std::string_view kImmutableCacheControl = "public, max-age=31536000, immutable";

struct ServedAsset {
    int status = 200;
    std::string key;  // the key actually served
    std::string content_type;
    // The bytes sent: `stored` (the source's own brotli bytes, sent with "Content-Encoding: br")
    // when set, else `body`.
    std::string body;
    std::optional<std::string_view> stored;
    std::string cache_control;
    std::optional<std::string> content_security_policy;
    std::string_view bytes() const { return stored ? *stored : std::string_view(body); }
};

// Answers a request path (already percent-decoded, no query): one trailing "/" removed, "" is
// "/index.html", then the key, key + ".html", key + "/index.html" and finally "/index.html".
// Only a missing page gives 404 ("asset not found"). A client that accepts brotli gets a file
// kept compressed as it is stored; any other gets it unpacked. Nothing is compressed here.
ServedAsset serve_asset(const AssetSource& source, std::string_view path, bool accepts_brotli = false);

// Whether an Accept-Encoding header value accepts "br" (by name or "*", with a weight above 0).
bool accepts_brotli(std::string_view accept_encoding);
// Whether a served key names a file by its content's hash (assets/NAME-HASH.ext).
bool is_content_hashed(std::string_view key);

// The policy with the script sources appended to script-src.
std::string content_security_policy_with(const std::vector<std::string>& script_sources);
// Content type by the requested path's extension, else by the bytes' format.
std::string asset_content_type(std::string_view path, std::string_view bytes);

}  // namespace kestrune::desktop

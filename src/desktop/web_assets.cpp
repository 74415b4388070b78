#include "desktop/web_assets.hpp"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <fstream>
#include <iterator>

#include <brotli/decode.h>

#include "core/ascii.hpp"

extern "C" {
extern const char kestrune_web_assets_begin[];
extern const char kestrune_web_assets_end[];
}

namespace kestrune::desktop {
namespace {

// A little-endian unsigned number of the blob's header.
template <class Number>
bool take_number(std::string_view& in, Number& v) {
    if (in.size() < sizeof(Number)) return false;
    v = 0;
    for (std::size_t i = 0; i < sizeof(Number); ++i)
        v |= static_cast<Number>(static_cast<unsigned char>(in[i])) << (8 * i);
    in.remove_prefix(sizeof(Number));
    return true;
}

bool take_bytes(std::string_view& in, uint64_t n, std::string_view& out) {
    if (in.size() < n) return false;
    out = in.substr(0, n);
    in.remove_prefix(n);
    return true;
}

std::string_view extension_of(std::string_view path) {
    auto slash = path.rfind('/');
    auto dot = path.rfind('.');
    if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return {};
    return path.substr(dot + 1);
}

// The first `n` bytes of a brotli stream, unpacking no more of it than that.
std::string brotli_prefix(std::string_view packed, std::size_t n) {
    BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
    if (state == nullptr) return {};
    std::string out(n, '\0');
    size_t avail_in = packed.size();
    const auto* next_in = reinterpret_cast<const uint8_t*>(packed.data());
    size_t avail_out = out.size();
    auto* next_out = reinterpret_cast<uint8_t*>(out.data());
    // Stops with "needs more output" once the prefix is full; an error leaves what came.
    (void)BrotliDecoderDecompressStream(state, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    BrotliDecoderDestroyInstance(state);
    out.resize(n - avail_out);
    return out;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

const EmbeddedAssets& EmbeddedAssets::instance() {
    static const EmbeddedAssets table = [] {
        std::string_view blob(kestrune_web_assets_begin,
                              static_cast<size_t>(kestrune_web_assets_end - kestrune_web_assets_begin));
        auto parsed = parse(blob);
        return parsed ? std::move(*parsed) : EmbeddedAssets();
    }();
    return table;
}

core::Result<EmbeddedAssets> EmbeddedAssets::parse(std::string_view blob) {
    EmbeddedAssets table;
    if (blob.size() < 8 || blob.substr(0, 4) != "KWA1") return core::fail("embedded web assets are damaged");
    blob.remove_prefix(4);
    uint32_t count = 0;
    take_number(blob, count);
    for (uint32_t i = 0; i < count; ++i) {
        uint32_t key_len = 0, source_len = 0;
        uint64_t raw = 0, packed = 0;
        std::string_view key, source, data;
        if (!take_number(blob, key_len) || !take_bytes(blob, key_len, key) || !take_number(blob, source_len) ||
            !take_bytes(blob, source_len, source) || !take_number(blob, raw) || !take_number(blob, packed) ||
            !take_bytes(blob, packed, data))
            return core::fail("embedded web assets are damaged");
        table.entries_.emplace(std::string(key), Entry{data, raw, source});
    }
    return table;
}

bool EmbeddedAssets::contains(std::string_view key) const {
    return entries_.contains(std::string(key));
}

core::Result<std::string> EmbeddedAssets::read(std::string_view key) const {
    auto it = entries_.find(std::string(key));
    if (it == entries_.end()) return core::fail("asset not found");
    std::string out(it->second.raw_size, '\0');
    size_t out_size = out.size();
    auto rc = BrotliDecoderDecompress(it->second.compressed.size(),
                                      reinterpret_cast<const uint8_t*>(it->second.compressed.data()), &out_size,
                                      reinterpret_cast<uint8_t*>(out.data()));
    if (rc != BROTLI_DECODER_RESULT_SUCCESS || out_size != it->second.raw_size)
        return core::fail("embedded asset " + std::string(key) + " failed to decompress");
    return out;
}

std::optional<std::string_view> EmbeddedAssets::stored_brotli(std::string_view key) const {
    auto it = entries_.find(std::string(key));
    if (it == entries_.end()) return std::nullopt;
    return it->second.compressed;
}

std::vector<std::string> EmbeddedAssets::script_sources() const {
    std::vector<std::string> out;
    for (const auto& [key, entry] : entries_)
        if (!entry.script_source.empty()) out.emplace_back(entry.script_source);
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> EmbeddedAssets::keys() const {
    std::vector<std::string> out;
    for (const auto& [key, entry] : entries_) out.push_back(key);
    std::sort(out.begin(), out.end());
    return out;
}

DirectoryAssets::DirectoryAssets(std::filesystem::path root) : root_(std::move(root)) {
    std::error_code ec;
    auto canonical = std::filesystem::weakly_canonical(root_, ec);
    if (!ec) root_ = canonical;
}

std::optional<std::filesystem::path> DirectoryAssets::resolve(std::string_view key) const {
    if (!key.starts_with("/")) return std::nullopt;
    std::error_code ec;
    auto candidate = std::filesystem::weakly_canonical(root_ / std::filesystem::path(key.substr(1)), ec);
    if (ec) return std::nullopt;
    // Refuse anything that resolves outside the folder ("..", links).
    auto rel = candidate.lexically_relative(root_);
    if (rel.empty() || *rel.begin() == "..") return std::nullopt;
    if (!std::filesystem::is_regular_file(candidate, ec)) return std::nullopt;
    return candidate;
}

bool DirectoryAssets::contains(std::string_view key) const {
    return resolve(key).has_value();
}

core::Result<std::string> DirectoryAssets::read(std::string_view key) const {
    auto path = resolve(key);
    if (!path) return core::fail("asset not found");
    std::ifstream in(*path, std::ios::binary);
    if (!in) return core::fail("asset not found");
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t DirectoryAssets::size() const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root_, ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
        if (it->is_regular_file()) ++n;
    return n;
}

std::string content_security_policy_with(const std::vector<std::string>& script_sources) {
    std::string policy(kContentSecurityPolicy);
    if (script_sources.empty()) return policy;
    std::string extra;
    for (const auto& s : script_sources) extra += " " + s;
    const std::string anchor = "script-src 'self'";
    auto at = policy.find(anchor);
    policy.insert(at + anchor.size(), extra);
    return policy;
}

std::string asset_content_type(std::string_view path, std::string_view bytes) {
    const std::string_view ext = extension_of(path);
    if (ext == "html") return "text/html";
    if (ext == "js" || ext == "mjs") return "text/javascript";
    if (ext == "css") return "text/css";
    if (ext == "svg") return "image/svg+xml";
    if (ext == "json") return "application/json";
    // Images and fonts by their format, whatever the name says.
    if (bytes.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
    if (bytes.starts_with("wOFF") || bytes.starts_with("wOF2")) return "application/font-woff";
    if (bytes.starts_with(std::string_view("\x00\x01\x00\x00", 4)) || bytes.starts_with("true") ||
        bytes.starts_with("OTTO"))
        return "application/font-sfnt";
    if (bytes.starts_with("GIF8")) return "image/gif";
    if (bytes.starts_with("\xff\xd8\xff")) return "image/jpeg";
    return "application/octet-stream";
}

bool accepts_brotli(std::string_view accept_encoding) {
    while (!accept_encoding.empty()) {
        const auto comma = accept_encoding.find(',');
        std::string_view item = accept_encoding.substr(0, comma);
        accept_encoding.remove_prefix(comma == std::string_view::npos ? accept_encoding.size() : comma + 1);
        const auto semicolon = item.find(';');
        const std::string_view coding = trim(item.substr(0, semicolon));
        if (core::ascii_lower(coding) != "br" && coding != "*") continue;
        if (semicolon == std::string_view::npos) return true;
        // "br;q=0" refuses it; any other weight accepts it.
        std::string_view params = trim(item.substr(semicolon + 1));
        if (params.size() < 2 || std::tolower(static_cast<unsigned char>(params[0])) != 'q' || params[1] != '=')
            return true;
        const std::string_view weight = trim(params.substr(2));
        if (weight.find_first_not_of("0.") != std::string_view::npos) return true;
    }
    return false;
}

bool is_content_hashed(std::string_view key) {
    static constexpr std::string_view kFolder = "/assets/";
    static constexpr std::size_t kHashLength = 8;
    if (!key.starts_with(kFolder)) return false;
    const std::string_view name = key.substr(kFolder.size());
    if (name.find('/') != std::string_view::npos) return false;
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view stem = name.substr(0, dot);
    if (stem.size() < kHashLength + 2 || stem[stem.size() - kHashLength - 1] != '-') return false;
    const std::string_view hash = stem.substr(stem.size() - kHashLength);
    return std::all_of(hash.begin(), hash.end(),
                       [](char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-'; });
}

ServedAsset serve_asset(const AssetSource& source, std::string_view path, bool accepts_brotli) {
    std::string key(path);
    if (key.ends_with('/')) key.pop_back();
    if (key.empty()) key = "/index.html";
    if (!key.starts_with('/')) key.insert(key.begin(), '/');
    if (!source.contains(key)) {
        std::string chosen = "/index.html";
        for (std::string candidate : {key + ".html", key + "/index.html"}) {
            if (source.contains(candidate)) {
                chosen = candidate;
                break;
            }
        }
        key = chosen;
    }
    ServedAsset out;
    out.key = key;
    const bool page = key.ends_with(".html");
    auto stored = accepts_brotli ? source.stored_brotli(key) : std::nullopt;
    if (stored) {
        out.stored = stored;
        // Text types go by the name; others by their first bytes, unpacked alone.
        static constexpr std::size_t kSniffBytes = 16;
        const std::string_view ext = extension_of(key);
        const bool by_name =
            ext == "html" || ext == "js" || ext == "mjs" || ext == "css" || ext == "svg" || ext == "json";
        out.content_type = asset_content_type(key, by_name ? std::string() : brotli_prefix(*stored, kSniffBytes));
    } else {
        auto bytes = source.read(key);
        if (!bytes) {
            // A key present in the table that cannot be read is a build fault, not a missing page.
            out.status = source.contains(key) ? 500 : 404;
            out.content_type = "text/plain";
            out.body = out.status == 404 ? "asset not found" : bytes.error().message();
            return out;
        }
        out.body = std::move(*bytes);
        out.content_type = asset_content_type(key, out.body);
    }
    // The page is asked for again on every load, so a new build is picked up at once; the files
    // it names by their hash never change.
    out.cache_control = !page && is_content_hashed(key) ? std::string(kImmutableCacheControl) : "no-cache";
    if (page) out.content_security_policy = content_security_policy_with(source.script_sources());
    return out;
}

}  // namespace kestrune::desktop

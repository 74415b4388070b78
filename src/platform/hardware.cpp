/*
 * Answers questions about the machine by parsing small text files of the kernel and the system,
 * listing the DRM directory and running nvidia-smi. Nothing is cached: each call reads its source
 * again, and the object holds only its paths and the time limit. Since the paths are data, the
 * same parsers can run over another directory tree. A source that cannot be read or parsed becomes
 * an absent value, a zero, false or an empty list instead of an error, so the other questions can
 * still be answered.
 */
#include "platform/hardware.hpp"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "core/number_text.hpp"
#include "core/unicode.hpp"
#include "platform/disk_space.hpp"
#include "platform/process.hpp"

namespace kestrune::platform {
namespace hardware_detail {
namespace fs = std::filesystem;

// Reads to the end of the stream instead of asking for the size first, as files in /proc report a
// size of zero. An empty file gives an empty string, not an absent value, so callers that need
// content test for it.
std::optional<std::string> read_small_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream out;
    out << in.rdbuf();
    if (in.bad()) return std::nullopt;
    return out.str();
}

std::string trimmed(std::string_view text) { return std::string(core::unicode::trim_unicode(text)); }

// The value of the first "key<blanks>: value" line whose key is `key`.
std::optional<std::string> colon_field(std::string_view text, std::string_view key) {
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = text.substr(start, end - start);
        // For a last line without a newline this lands past the end of the text, which ends the
        // loop.
        start = end + 1;
        // Only the first colon splits the line, so a value may contain colons itself.
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        // The whole trimmed key has to match: "model name" finds "model name : X" but not "model :
        // 85". The first match wins, which for /proc/cpuinfo is the first processor's block.
        if (core::unicode::trim_unicode(line.substr(0, colon)) != key) continue;
        return trimmed(line.substr(colon + 1));
    }
    return std::nullopt;
}

// A shell-style value of os-release: quoted with " or ' (backslash escapes inside "), or bare.
std::string os_release_value(std::string_view raw) {
    // The length test keeps a lone quote character from counting as both the opening and the
    // closing one.
    if (raw.size() >= 2 && (raw.front() == '"' || raw.front() == '\'') && raw.back() == raw.front()) {
        const char quote = raw.front();
        raw = raw.substr(1, raw.size() - 2);
        if (quote == '\'') return std::string(raw);
        std::string out;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Skips the backslash and keeps the character after it, so \" becomes a plain quote; a
            // backslash at the very end has nothing to escape and stays.
            if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
            out.push_back(raw[i]);
        }
        return out;
    }
    return std::string(raw);
}

std::optional<uint64_t> read_u64_file(const fs::path& path) {
    auto text = read_small_file(path);
    if (!text) return std::nullopt;
    return core::parse_u64_text(*text);
}

// "0x8086" -> the vendor's name for the three makers of desktop graphics.
std::optional<std::string> vendor_name(std::string_view id) {
    if (id == "0x8086") return "Intel";
    if (id == "0x10de") return "NVIDIA";
    if (id == "0x1002") return "AMD";
    return std::nullopt;
}

// "card0", "card12": a card node, not one of its connectors ("card0-HDMI-A-1") nor a render node.
bool is_card_node(const std::string& name) {
    // The bare name "card" has to be refused here, because all_of is true for an empty range.
    if (name.size() <= 4 || name.compare(0, 4, "card") != 0) return false;
    return std::all_of(name.begin() + 4, name.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The name comes from the first source that is not blank: product_name, then label, then the
// vendor and device ids. Vendor 0x10de with device 0x1234 gives "NVIDIA GPU 0x1234"; a vendor
// outside the known three leaves the name absent.
GpuCard read_card(const fs::path& card, const fs::path& modules) {
    GpuCard out;
    const fs::path device = card / "device";
    if (auto product = read_small_file(device / "product_name"); product && !trimmed(*product).empty()) {
        out.name = trimmed(*product);
    } else if (auto label = read_small_file(device / "label"); label && !trimmed(*label).empty()) {
        out.name = trimmed(*label);
    } else if (auto vendor = read_small_file(device / "vendor")) {
        const std::string vendor_id = trimmed(*vendor);
        const auto device_id = read_small_file(device / "device");
        if (auto maker = vendor_name(vendor_id))
            out.name = *maker + " GPU" + (device_id ? " " + trimmed(*device_id) : std::string());
    }
    // Dedicated memory as the amdgpu and xe drivers report it.
    if (auto vram = read_u64_file(device / "mem_info_vram_total")) out.memory_bytes = *vram;
    std::error_code ec;
    // The link points at the driver's directory, so its last component is the driver's name: a
    // link ending in "drivers/amdgpu" gives "amdgpu". The version is added only when the module
    // publishes one.
    const fs::path driver_link = fs::read_symlink(device / "driver", ec);
    if (!ec && !driver_link.filename().empty()) {
        std::string driver = driver_link.filename().string();
        if (auto version = read_small_file(modules / driver / "version"); version && !trimmed(*version).empty())
            driver += " " + trimmed(*version);
        out.driver = std::move(driver);
    }
    return out;
}

}  // namespace hardware_detail

uint64_t LinuxHardwareSource::logical_processors() {
    const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
    // sysconf reports failure as -1, which the cast alone would turn into a huge count.
    return n > 0 ? static_cast<uint64_t>(n) : 0;
}

std::optional<std::string> LinuxHardwareSource::cpu_model() {
    auto text = hardware_detail::read_small_file(paths_.cpuinfo);
    if (!text) return std::nullopt;
    return hardware_detail::colon_field(*text, "model name");
}

std::optional<uint64_t> LinuxHardwareSource::memory_bytes() {
    auto text = hardware_detail::read_small_file(paths_.meminfo);
    if (!text) return std::nullopt;
    auto field = hardware_detail::colon_field(*text, "MemTotal");
    if (!field) return std::nullopt;
    // "16318532 kB": kibibytes.
    std::string_view value = *field;
    if (value.ends_with("kB")) value.remove_suffix(2);
    auto kib = core::parse_u64_text(value);
    // Checked before multiplying, so the product cannot wrap: 16318532 kB becomes 16710176768
    // bytes.
    if (!kib || *kib > std::numeric_limits<uint64_t>::max() / 1024) return std::nullopt;
    return *kib * 1024;
}

std::optional<std::string> LinuxHardwareSource::os_version() {
    auto text = hardware_detail::read_small_file(paths_.os_release);
    if (!text) return std::nullopt;
    std::istringstream lines(*text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.starts_with("PRETTY_NAME=")) continue;
        // 12 is the length of "PRETTY_NAME=". Trimming comes before unquoting, since a trailing
        // blank would hide the closing quote.
        std::string value = hardware_detail::os_release_value(hardware_detail::trimmed(line.substr(12)));
        if (value.empty()) return std::nullopt;
        return value;
    }
    return std::nullopt;
}

std::vector<GpuCard> LinuxHardwareSource::gpus() {
    namespace fs = std::filesystem;
    std::vector<std::string> cards;
    std::error_code ec;
    // With the error code a missing directory gives an empty list, and a failure midway ends the
    // loop with the cards found so far.
    for (fs::directory_iterator it(paths_.drm, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (hardware_detail::is_card_node(name)) cards.push_back(name);
    }
    // card2 before card10.
    std::sort(cards.begin(), cards.end(), [](const std::string& a, const std::string& b) {
        // The names share the prefix "card", so a longer name has more digits and a larger number;
        // plain text order would put card10 before card2.
        return a.size() != b.size() ? a.size() < b.size() : a < b;
    });
    std::vector<GpuCard> out;
    for (const auto& card : cards) out.push_back(hardware_detail::read_card(paths_.drm / card, paths_.modules));
    return out;
}

std::optional<uint64_t> LinuxHardwareSource::free_disk_bytes(const std::filesystem::path& folder) {
    // The qualifier is needed: an unqualified call would find this method itself and recurse
    // without end.
    return platform::free_disk_bytes(folder);
}

bool LinuxHardwareSource::cuda_available() {
    // Only when the program is on PATH: nothing is started otherwise.
    if (!process::find_in_path("nvidia-smi")) return false;
    process::Spec spec;
    spec.program = "nvidia-smi";
    spec.args = {"--query-gpu=name", "--format=csv,noheader"};
    spec.timeout = nvidia_smi_limit_;
    spec.kill_grace = std::chrono::milliseconds(500);
    auto ran = process::run(spec);
    // A run that timed out or was cancelled counts as no, whatever exit code it left.
    return ran && !ran->timed_out && !ran->cancelled && ran->exit_code == 0;
}

}  // namespace kestrune::platform

// What the machine is made of, for judging whether a local model fits: logical processors, the
// CPU's name, the memory, the operating system's name, the graphics cards and whether NVIDIA's
// CUDA driver answers. HardwareSource is the question list; LinuxHardwareSource answers it from
// sysconf, /proc, /etc/os-release, the DRM cards in /sys/class/drm and "nvidia-smi".
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace kestrune::platform {

// One graphics card as the system describes it; unknown parts are absent.
struct GpuCard {
    std::optional<std::string> name;
    std::optional<uint64_t> memory_bytes;
    std::optional<std::string> driver;
};

class HardwareSource {
public:
    virtual ~HardwareSource() = default;
    // Logical processors the system reports (0 when it reports none).
    virtual uint64_t logical_processors() = 0;
    // The first processor's name; absent when the system names none.
    virtual std::optional<std::string> cpu_model() = 0;
    // Total physical memory in bytes; absent when unknown.
    virtual std::optional<uint64_t> memory_bytes() = 0;
    // The operating system's display name; absent when unknown.
    virtual std::optional<std::string> os_version() = 0;
    // The graphics cards in the system's order.
    virtual std::vector<GpuCard> gpus() = 0;
    // Whether "nvidia-smi --query-gpu=name --format=csv,noheader" started and exited with 0.
    virtual bool cuda_available() = 0;
    // Bytes free for the user on the file system of `folder`; absent when unknown.
    virtual std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& folder) = 0;
};

struct LinuxHardwarePaths {
    std::filesystem::path cpuinfo = "/proc/cpuinfo";
    std::filesystem::path meminfo = "/proc/meminfo";
    std::filesystem::path os_release = "/etc/os-release";
    std::filesystem::path drm = "/sys/class/drm";
    std::filesystem::path modules = "/sys/module";
};

// The limit on one "nvidia-smi" run: a hung driver must not hold up the probe, which holds the
// local-model state while it runs. Past it the program's group is ended and CUDA counts as absent.
inline constexpr std::chrono::milliseconds kNvidiaSmiLimit{10000};

class LinuxHardwareSource final : public HardwareSource {
public:
    explicit LinuxHardwareSource(LinuxHardwarePaths paths = {},
                                 std::chrono::milliseconds nvidia_smi_limit = kNvidiaSmiLimit)
        : paths_(std::move(paths)), nvidia_smi_limit_(nvidia_smi_limit) {}

    uint64_t logical_processors() override;
    std::optional<std::string> cpu_model() override;
    std::optional<uint64_t> memory_bytes() override;
    std::optional<std::string> os_version() override;
    std::vector<GpuCard> gpus() override;
    bool cuda_available() override;
    std::optional<uint64_t> free_disk_bytes(const std::filesystem::path& folder) override;

private:
    LinuxHardwarePaths paths_;
    std::chrono::milliseconds nvidia_smi_limit_;
};

}  // namespace kestrune::platform

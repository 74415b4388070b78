// The Linux hardware source read from planted system files, and "nvidia-smi" as a real child
// program found on PATH: exit 0, exit 1, a hang past the limit, and no program at all.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>

#include "platform/hardware.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::platform {
namespace {

namespace fs = std::filesystem;

using kestrune::test::write_file;

class LinuxHardwareTest : public ::testing::Test {
protected:
    LinuxHardwarePaths paths() const {
        return LinuxHardwarePaths{dir.path() / "cpuinfo", dir.path() / "meminfo", dir.path() / "os-release",
                                  dir.path() / "drm", dir.path() / "module"};
    }
    test::TempDir dir{"kestrune-hw"};
};

TEST_F(LinuxHardwareTest, ReadsTheCpuMemoryAndSystemNamesFromTheirFiles) {
    write_file(dir.path() / "cpuinfo",
               "processor\t: 0\nvendor_id\t: GenuineIntel\nmodel name\t: Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz\n\n"
               "processor\t: 1\nmodel name\t: Second CPU\n");
    write_file(dir.path() / "meminfo", "MemTotal:       16777216 kB\nMemFree:         1000 kB\n");
    write_file(dir.path() / "os-release",
               "NAME=\"Debian GNU/Linux\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n");
    LinuxHardwareSource source(paths());
    EXPECT_EQ(source.cpu_model(), "Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz");
    EXPECT_EQ(source.memory_bytes(), 17179869184ull);
    EXPECT_EQ(source.os_version(), "Debian GNU/Linux 12 (bookworm)");
    EXPECT_GE(source.logical_processors(), 1u);
}

TEST_F(LinuxHardwareTest, WhatTheFilesDoNotSayIsAbsent) {
    struct Case {
        const char* meminfo;
        std::optional<uint64_t> memory;
    };
    const Case cases[] = {
        {"MemTotal: 5 kB\n", 5120},
        {"MemTotal: -5 kB\n", std::nullopt},
        {"MemTotal: lots\n", std::nullopt},
        {"MemTotal: 99999999999999999999 kB\n", std::nullopt},
        {"MemTotal: 18014398509481984 kB\n", std::nullopt},  // x 1024 would overflow
        {"MemFree: 5 kB\n", std::nullopt},
    };
    for (const auto& c : cases) {
        write_file(dir.path() / "meminfo", c.meminfo);
        EXPECT_EQ(LinuxHardwareSource(paths()).memory_bytes(), c.memory) << c.meminfo;
    }
    // No files at all.
    LinuxHardwareSource nothing(paths());
    EXPECT_EQ(nothing.cpu_model(), std::nullopt);
    EXPECT_EQ(nothing.os_version(), std::nullopt);
    EXPECT_TRUE(nothing.gpus().empty());
    write_file(dir.path() / "cpuinfo", "processor\t: 0\n");
    write_file(dir.path() / "os-release", "NAME=Debian\nPRETTY_NAME=\n");
    EXPECT_EQ(nothing.cpu_model(), std::nullopt);
    EXPECT_EQ(nothing.os_version(), std::nullopt);
}

TEST_F(LinuxHardwareTest, ListsTheDrmCardsInOrderButNotTheirConnectorsOrRenderNodes) {
    const fs::path drm = dir.path() / "drm";
    // card10 has a product name, dedicated memory and a driver with a version.
    write_file(drm / "card10" / "device" / "product_name", "Radeon RX 7600\n");
    write_file(drm / "card10" / "device" / "mem_info_vram_total", "8573157376\n");
    fs::create_directories(dir.path() / "drivers" / "amdgpu");
    fs::create_directory_symlink(dir.path() / "drivers" / "amdgpu", drm / "card10" / "device" / "driver");
    write_file(dir.path() / "module" / "amdgpu" / "version", "6.1.0\n");
    // card2: a known maker's ids only, a driver without a version.
    write_file(drm / "card2" / "device" / "vendor", "0x8086\n");
    write_file(drm / "card2" / "device" / "device", "0x9bc4\n");
    fs::create_directories(dir.path() / "drivers" / "i915");
    fs::create_directory_symlink(dir.path() / "drivers" / "i915", drm / "card2" / "device" / "driver");
    // card3: nothing known.
    fs::create_directories(drm / "card3" / "device");
    fs::create_directories(drm / "card2-HDMI-A-1");
    fs::create_directories(drm / "renderD128");
    const auto gpus = LinuxHardwareSource(paths()).gpus();
    ASSERT_EQ(gpus.size(), 3u);
    EXPECT_EQ(gpus[0].name, "Intel GPU 0x9bc4");
    EXPECT_EQ(gpus[0].memory_bytes, std::nullopt);
    EXPECT_EQ(gpus[0].driver, "i915");
    EXPECT_EQ(gpus[1].name, std::nullopt);
    EXPECT_EQ(gpus[1].driver, std::nullopt);
    EXPECT_EQ(gpus[2].name, "Radeon RX 7600");
    EXPECT_EQ(gpus[2].memory_bytes, 8573157376ull);
    EXPECT_EQ(gpus[2].driver, "amdgpu 6.1.0");
}

TEST_F(LinuxHardwareTest, CudaCountsOnlyWhenNvidiaSmiExitsWithZeroWithinItsLimit) {
    const fs::path bin = dir.path() / "bin";
    fs::create_directories(bin);
    struct Case {
        const char* name;
        const char* script;
        bool expected;
    };
    const Case cases[] = {
        // The two arguments must arrive as they are.
        {"answers", "#!/bin/sh\n[ \"$1\" = --query-gpu=name ] && [ \"$2\" = --format=csv,noheader ] && "
                    "[ $# -eq 2 ] || exit 3\necho 'NVIDIA GeForce RTX 3060'\n",
         true},
        {"fails", "#!/bin/sh\necho 'NVIDIA-SMI has failed' >&2\nexit 1\n", false},
        {"hangs", "#!/bin/sh\nexec sleep 30\n", false},
    };
    for (const auto& c : cases) {
        write_file(bin / "nvidia-smi", c.script);
        fs::permissions(bin / "nvidia-smi", fs::perms(0755));
        test::ScopedEnv path("PATH", bin.string() + ":/usr/bin:/bin");
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(LinuxHardwareSource(paths(), std::chrono::milliseconds(500)).cuda_available(), c.expected) << c.name;
        // The hung program is ended at its limit, not waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.name;
    }
    fs::remove(bin / "nvidia-smi");
    test::ScopedEnv path("PATH", bin.string());
    EXPECT_FALSE(LinuxHardwareSource(paths()).cuda_available());
}

}  // namespace
}  // namespace kestrune::platform

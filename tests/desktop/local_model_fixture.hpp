// The shared base of the local-model tests: a LocalModelManager over a temporary local-model
// root, a hardware source that answers what the test sets (and counts its probes), a manual
// clock, and the local-model commands registered on the command fixture's dispatcher.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "command_fixture.hpp"
#include "core/clock.hpp"
#include "desktop/commands/local_models.hpp"
#include "local_models/manager.hpp"
#include "platform/hardware.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::desktop {
// The local-model services are used here by their own names.
using namespace local_models;

// A machine described by the test.
class FakeHardwareSource final : public platform::HardwareSource {
public:
    uint64_t threads = 8;
    std::optional<std::string> cpu = std::string("Test CPU");
    std::optional<uint64_t> memory = 17179869184ull;
    std::optional<std::string> os = std::string("Test Linux 1");
    std::vector<platform::GpuCard> cards;
    bool cuda = false;
    // Unknown by default, so the free-space check is skipped unless a test sets it.
    std::optional<uint64_t> free_disk;
    std::atomic<int> probes{0};

    uint64_t logical_processors() override {
        ++probes;
        return threads;
    }
    std::optional<std::string> cpu_model() override { return cpu; }
    std::optional<uint64_t> memory_bytes() override { return memory; }
    std::optional<std::string> os_version() override { return os; }
    std::vector<platform::GpuCard> gpus() override { return cards; }
    bool cuda_available() override { return cuda; }
    std::optional<uint64_t> free_disk_bytes(const std::filesystem::path&) override { return free_disk; }
};

class LocalModelFixture : public CommandFixture {
protected:
    LocalModelFixture() {
        std::filesystem::create_directories(root() / "models");
        state.local_models = std::make_shared<LocalModelManager>(root(), hardware, &clock, "http://hub.test");
        register_local_models(dispatcher);
    }

    using path = std::filesystem::path;
    path root() const { return dir.path() / "local-models"; }
    path models() const { return root() / "models"; }
    LocalModelManager& manager() { return *state.local_models; }

    static void put(const std::filesystem::path& path, const std::string& bytes) {
        kestrune::test::write_file(path, bytes);
    }
    static std::string text_of(const std::filesystem::path& path) { return kestrune::test::read_file(path); }

    test::TempDir dir{"kestrune-local-models"};
    std::shared_ptr<FakeHardwareSource> hardware = std::make_shared<FakeHardwareSource>();
    core::ManualClock clock{1'700'000'000'000};
};

}  // namespace kestrune::desktop

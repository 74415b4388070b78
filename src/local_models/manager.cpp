#include "local_models/manager.hpp"

#include "platform/hardware.hpp"

namespace kestrune::local_models {

LocalModelManager::LocalModelManager(std::filesystem::path root, std::shared_ptr<platform::HardwareSource> hardware,
                                     const core::Clock* clock, std::string hub_base_url)
    : root_(std::move(root)),
      hardware_(std::move(hardware)),
      clock_(clock ? clock : &core::system_clock()),
      hub_base_url_(std::move(hub_base_url)) {}

std::filesystem::path LocalModelManager::root() const {
    std::shared_lock lock(root_mutex_);
    return root_;
}

void LocalModelManager::set_root(std::filesystem::path root) {
    std::unique_lock lock(root_mutex_);
    root_ = std::move(root);
}

EmbeddedRuntimeArchive LocalModelManager::embedded_runtime() const {
    std::shared_lock lock(archive_mutex_);
    return archive_;
}

void LocalModelManager::set_embedded_runtime(EmbeddedRuntimeArchive archive) {
    std::unique_lock lock(archive_mutex_);
    archive_ = std::move(archive);
}

uint64_t LocalModelManager::now_ms() const {
    const int64_t now = clock_->now_ms();
    return now > 0 ? static_cast<uint64_t>(now) : 0;
}

}  // namespace kestrune::local_models

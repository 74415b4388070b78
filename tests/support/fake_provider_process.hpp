// FakeProviderProcess: the kestrune-fake-provider program started as a child with a script in a
// temporary folder (files the script names with "stream" may be written beside it), ended with the
// object. For end-to-end tests and load drivers.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "core/result.hpp"

namespace kestrune::test {

class FakeProviderProcess {
public:
    // The program: KESTRUNE_FAKE_PROVIDER, else build/tests/support/ beside the calling binary's
    // folder.
    static std::filesystem::path program();
    // Writes `files` (name → text) and the script into a fresh folder, starts the program and
    // reads its port.
    static core::Result<std::unique_ptr<FakeProviderProcess>> start(
        const nlohmann::json& script, const std::vector<std::pair<std::string, std::string>>& files = {});
    ~FakeProviderProcess();
    FakeProviderProcess(const FakeProviderProcess&) = delete;
    FakeProviderProcess& operator=(const FakeProviderProcess&) = delete;

    uint16_t port() const { return port_; }
    // "http://127.0.0.1:PORT/v1"
    std::string base_url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/v1"; }
    const std::filesystem::path& dir() const;
    // One JSON line per request served.
    std::filesystem::path log_path() const { return dir() / "requests.jsonl"; }

    struct Impl;

private:
    FakeProviderProcess() = default;
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
};

}  // namespace kestrune::test

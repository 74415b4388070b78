#include "support/fake_provider_process.hpp"

#include <cstdlib>
#include <fstream>

#include <nlohmann/json.hpp>

#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::test {

namespace proc = platform::process;

struct FakeProviderProcess::Impl {
    TempDir dir{"kestrune-fake-provider"};
    std::unique_ptr<proc::Child> child;
};

std::filesystem::path FakeProviderProcess::program() {
    if (const char* env = std::getenv("KESTRUNE_FAKE_PROVIDER"); env && *env) return env;
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    auto build = exe.parent_path().parent_path();
    if (auto in_tests = build / "support" / "kestrune-fake-provider"; std::filesystem::exists(in_tests, ec))
        return in_tests;
    return build / "tests" / "support" / "kestrune-fake-provider";
}

core::Result<std::unique_ptr<FakeProviderProcess>> FakeProviderProcess::start(
    const nlohmann::json& script, const std::vector<std::pair<std::string, std::string>>& files) {
    std::unique_ptr<FakeProviderProcess> self(new FakeProviderProcess());
    self->impl_ = std::make_unique<Impl>();
    const auto& dir = self->impl_->dir.path();
    for (const auto& [name, text] : files) std::ofstream(dir / name, std::ios::binary) << text;
    std::ofstream(dir / "script.json") << script.dump();
    proc::Spec spec;
    spec.program = program().string();
    spec.args = {"--port", "0", "--script", (dir / "script.json").string(), "--log", (dir / "requests.jsonl").string()};
    spec.stderr_mode = proc::Stdio::null;
    auto child = proc::Child::spawn(spec);
    if (!child) return core::fail(child.error());
    self->impl_->child = std::move(*child);
    auto line = self->impl_->child->read_line(proc::Stream::out, std::chrono::milliseconds(20000));
    if (!line) return core::fail(line.error());
    if (!*line) return core::fail("the fake provider printed no port");
    self->port_ = static_cast<uint16_t>(std::stoi(**line));
    return self;
}

FakeProviderProcess::~FakeProviderProcess() {
    if (impl_ && impl_->child) impl_->child->kill();
}

const std::filesystem::path& FakeProviderProcess::dir() const {
    return impl_->dir.path();
}

}  // namespace kestrune::test

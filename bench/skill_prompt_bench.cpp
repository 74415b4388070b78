// The two skill loaders of one sent message (the prompt block, then the allowed tools) over a
// workspace with 200 project skills: with 20 enabled rows that have no user file (so the block
// falls back to one scan of the folders and the tools take one more), against the same with no
// skill enabled (two reads of the enabled rows, no scan at all), in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>

#include "agent/skill_prompt.hpp"
#include "core/ignore_error.hpp"
#include "db/pool.hpp"
#include "db/repository/skill.hpp"
#include "support/temp_dir.hpp"
#include "support/temp_store.hpp"
#include "support/workspace_root.hpp"

namespace agent = kestrune::agent;
namespace db = kestrune::db;
namespace fs = std::filesystem;

namespace {

constexpr int kProjectSkills = 200;
constexpr int kEnabled = 20;

struct Fixture {
    kestrune::test::TempStore store;
    kestrune::test::TempDir dir{"kestrune-skill-bench"};
    agent::SkillPlaces places;

    explicit Fixture(int enabled) {
        fs::create_directories(dir / "work");
        places.workspace_root = kestrune::test::workspace_root_at(dir / "work");
        places.user_dir = dir / "home" / ".Kestrune" / "skills";
        for (int i = 0; i < kProjectSkills; ++i) {
            const std::string id = fmt::format("skill-{:03}", i);
            const fs::path folder = places.workspace_root->path() / ".kestrune" / "skills" / id;
            fs::create_directories(folder);
            std::ofstream(folder / "SKILL.md")
                << fmt::format("---\nname: {}\ndescription: does {}\nallowed-tools: [file.read, tool.{}]\n---\n", id, i, i)
                << std::string(2000, 'x') << "\n";
        }
        for (int i = 0; i < enabled; ++i) {
            const std::string id = fmt::format("skill-{:03}", i * (kProjectSkills / kEnabled));
            kestrune::core::ignore_error(db::insert_skill(store.pool(), {.id = id, .name = id, .description = ""}),
                                         "a missing row only makes the figure smaller");
            kestrune::core::ignore_error(db::set_skill_enabled_by_id(store.pool(), id, true),
                                         "a missing switch only makes the figure smaller");
        }
    }
};

void run_loaders(benchmark::State& state, int enabled) {
    Fixture fixture(enabled);
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string block = agent::load_skill_prompt_block(fixture.store.pool(), fixture.places);
        const auto tools = agent::load_skill_allowed_tools(fixture.store.pool(), fixture.places);
        bytes = block.size() + tools.size();
        benchmark::DoNotOptimize(bytes);
    }
    state.counters["output"] = static_cast<double>(bytes);
}

void BM_LoadersNoSkillEnabled(benchmark::State& state) { run_loaders(state, 0); }
void BM_LoadersTwentyEnabledOf200(benchmark::State& state) { run_loaders(state, kEnabled); }

BENCHMARK(BM_LoadersNoSkillEnabled)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LoadersTwentyEnabledOf200)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

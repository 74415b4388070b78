#include <gtest/gtest.h>

#include "core/log.hpp"

using namespace kestrune::core::log;

TEST(LogFilter, ParsesAndMatchesByPrefix) {
    struct Case {
        const char* filter;
        Level level;
        const char* target;
        bool enabled;
    };
    const Case cases[] = {
        {"info,zuv=debug", Level::info, "kestrune_db::pool", true},
        {"info,zuv=debug", Level::debug, "kestrune_db::pool", false},
        {"info,zuv=debug", Level::debug, "zuv_core", true},
        {"warn", Level::info, "anything", false},
        {"warn", Level::error, "anything", true},
        {"kestrune_desktop_lib=debug", Level::debug, "kestrune_desktop_lib", true},
        // A filter without a global level only enables what it names.
        {"kestrune_desktop_lib=debug", Level::info, "kestrune_db::pool", false},
        {"info,kestrune_db=trace,kestrune_db::pool=warn", Level::info, "kestrune_db::pool", false},
        {"info,kestrune_db=trace,kestrune_db::pool=warn", Level::trace, "kestrune_db::migration", true},
        {"off", Level::error, "x", false},
        {"kestrune_agent", Level::trace, "kestrune_agent::team", true},
    };
    for (const auto& c : cases) {
        auto f = Filter::parse(c.filter);
        ASSERT_TRUE(f.has_value()) << c.filter;
        EXPECT_EQ(f->enabled(c.level, c.target), c.enabled) << c.filter << " " << c.target;
    }
}

TEST(LogFilter, OneBadDirectiveVoidsTheWholeValue) {
    for (const char* bad : {"info,foo=loud", "=debug", "info,[span]", "debug,a b=info", "", " , "}) {
        EXPECT_FALSE(Filter::parse(bad).has_value()) << bad;
    }
}

TEST(LogInstall, BadFilterFallsBackToDefaultAndColorFollowsNoColor) {
    std::string out;
    install_capture({.filter_env = std::string("info,kestrune=nonsense"), .color = false}, &out);
    debug("kestrune_desktop_lib", "hidden");
    debug("zuv_x", "shown debug");
    info("kestrune_db::pool", "pool ready", {{"size", 5}, {"path", "/tmp/a b"}});
    uninstall();
    EXPECT_EQ(out.find("hidden"), std::string::npos);
    EXPECT_NE(out.find("shown debug"), std::string::npos);
    EXPECT_NE(out.find(" INFO kestrune_db::pool: pool ready size=5 path=\"/tmp/a b\""), std::string::npos) << out;
    EXPECT_EQ(out.find('\x1b'), std::string::npos);

    out.clear();
    install_capture({.filter_env = std::nullopt, .color = true}, &out);
    warn("kestrune_x", "coloured");
    uninstall();
    EXPECT_NE(out.find('\x1b'), std::string::npos);
}

TEST(LogInstall, SecondInstallIsRefused) {
    std::string err;
    ASSERT_TRUE(install({.filter_env = std::string("off"), .color = false}, &err));
    EXPECT_FALSE(install({}, &err));
    EXPECT_EQ(err, "Unable to install global subscriber");
    uninstall();
}

TEST(LogFormat, LineHasUtcTimeLevelTargetMessageFields) {
    auto line = format_line(Level::warn, "kestrune_agent::team", "task failed", {{"task_id", "t1"}}, false,
                            1'700'000'000'123'456LL);
    EXPECT_EQ(line, "2023-11-14T22:13:20.123456Z  WARN kestrune_agent::team: task failed task_id=t1");
}

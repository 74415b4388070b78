// One command over the bridge of a running AppProcess, for end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>

#include "support/app_process.hpp"

namespace kestrune::test {

// The app started with `options`; null, the test failed with the reason, when it would not start.
inline std::unique_ptr<AppProcess> start_app(AppProcessOptions options = {}) {
    auto started = AppProcess::start(std::move(options));
    EXPECT_TRUE(started) << (started ? "" : started.error().full_text());
    return started ? std::move(*started) : nullptr;
}

// The app started on the data root `root` (kept when it stops, so a second start finds it again).
inline std::unique_ptr<AppProcess> start_app_in(const std::filesystem::path& root) {
    AppProcessOptions options;
    options.root = root;
    return start_app(std::move(options));
}

// The HTTP status and the parsed body (null when the body is not JSON). When the bridge gives no
// answer at all the test fails, and the result is 0 with the transport error's text as the body.
inline std::pair<int, nlohmann::json> bridge_call(const AppProcess& app, std::string_view command,
                                                  const nlohmann::json& args = nlohmann::json::object(),
                                                  std::chrono::milliseconds limit = std::chrono::milliseconds(60000)) {
    auto reply = app.invoke(command, args.dump(), limit);
    if (!reply) {
        ADD_FAILURE() << command << ": " << reply.error().full_text();
        return {0, nlohmann::json(reply.error().full_text())};
    }
    return {reply->status, nlohmann::json::parse(reply->body, nullptr, false)};
}

// The parsed body of a call expected to answer `status` (200 unless said).
inline nlohmann::json bridge_call_expect(const AppProcess& app, std::string_view command,
                                         const nlohmann::json& args = nlohmann::json::object(), int status = 200) {
    auto [got, body] = bridge_call(app, command, args);
    EXPECT_EQ(got, status) << command << " " << args.dump() << ": " << body.dump();
    return body;
}

// The error text of a call expected to be refused with 400 ("" when the body holds none).
inline std::string bridge_error(const AppProcess& app, std::string_view command, const nlohmann::json& args) {
    auto [got, body] = bridge_call(app, command, args);
    EXPECT_EQ(got, 400) << command << " " << args.dump() << ": " << body.dump();
    return body.is_object() ? body.value("error", "") : std::string();
}

}  // namespace kestrune::test

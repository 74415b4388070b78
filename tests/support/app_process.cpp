#include "support/app_process.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/http.hpp"
#include "platform/process.hpp"
#include "support/temp_dir.hpp"

namespace kestrune::test {

namespace {

constexpr std::string_view kAddressLead = "Kestrune is running at http://127.0.0.1:";

std::string app_percent_encode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out.push_back(static_cast<char>(c));
        } else {
            out += fmt::format("%{:02X}", c);
        }
    }
    return out;
}

// "Kestrune is running at http://127.0.0.1:PORT/?token=T" -> port and token.
bool app_parse_address(std::string_view line, uint16_t* port, std::string* token) {
    size_t at = line.find(kAddressLead);
    if (at == std::string_view::npos) return false;
    std::string_view rest = line.substr(at + kAddressLead.size());
    size_t slash = rest.find("/?token=");
    if (slash == std::string_view::npos || slash == 0 || slash > 5) return false;
    unsigned value = 0;
    for (char c : rest.substr(0, slash)) {
        if (c < '0' || c > '9') return false;
        value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return false;
    std::string_view tok = rest.substr(slash + 8);
    while (!tok.empty() && (tok.back() == '\r' || tok.back() == ' ')) tok.remove_suffix(1);
    if (tok.empty()) return false;
    *port = static_cast<uint16_t>(value);
    *token = std::string(tok);
    return true;
}

}  // namespace

struct AppProcess::Impl {
    std::unique_ptr<platform::process::Child> child;
    std::thread out_reader;
    std::thread err_reader;

    mutable std::mutex mu;
    std::condition_variable cv;
    std::string output;
    std::string standard_output;
    std::optional<std::string> address_line;
    int streams_open = 2;
    std::optional<int> exit_code;

    core::http::Client http;

    // The exit of the process is known before the readers have read the last of what it wrote:
    // waits for both pipes to reach their end, until `deadline` but for at least a few seconds, so
    // that output() holds everything once the exit is reported. (Something the process left
    // running may hold the pipes open; then the output is what came by then.)
    void wait_output_read(std::chrono::steady_clock::time_point deadline) {
        deadline = std::max(deadline, std::chrono::steady_clock::now() + std::chrono::seconds(5));
        std::unique_lock lock(mu);
        cv.wait_until(lock, deadline, [&] { return streams_open == 0; });
    }

    void read_stream(platform::process::Stream stream) {
        for (;;) {
            auto line = child->read_line(stream);
            if (!line || !*line) break;
            std::lock_guard lock(mu);
            output += **line;
            output += '\n';
            if (stream == platform::process::Stream::out) standard_output += **line + '\n';
            if (!address_line && stream == platform::process::Stream::out &&
                (*line)->find(kAddressLead) != std::string::npos) {
                address_line = **line;
            }
            cv.notify_all();
        }
        std::lock_guard lock(mu);
        --streams_open;
        cv.notify_all();
    }
};

AppProcess::AppProcess() : impl_(std::make_unique<Impl>()) {}

AppProcess::~AppProcess() {
    if (impl_ && impl_->child) {
        stop(std::chrono::milliseconds(5000));
        if (impl_->out_reader.joinable()) impl_->out_reader.join();
        if (impl_->err_reader.joinable()) impl_->err_reader.join();
    }
}

core::Result<std::unique_ptr<AppProcess>> AppProcess::start(AppProcessOptions options) {
    std::string binary = options.binary;
    if (binary.empty()) {
        if (const char* env = std::getenv("KESTRUNE_BIN"); env && *env) {
            binary = env;
        } else {
            // Outside CTest: the binary of the same build tree (build/tests/<component>/x -> build/src/desktop).
            std::error_code ec;
            auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
            auto guess = exe.parent_path().parent_path().parent_path() / "src" / "desktop" / "kestrune";
            if (ec || !std::filesystem::exists(guess))
                return core::fail("KESTRUNE_BIN is not set and no kestrune binary is beside the tests");
            binary = guess.string();
        }
    }
    std::unique_ptr<AppProcess> app(new AppProcess());
    if (options.root.empty()) {
        app->temp_ = std::make_unique<TempDir>("kestrune-app");
        app->root_ = app->temp_->path();
    } else {
        app->root_ = options.root;
    }
    std::error_code ec;
    for (const auto& dir : {app->home(), app->root_ / "data", app->runtime_dir()}) {
        std::filesystem::create_directories(dir, ec);
        if (ec) return core::fail(fmt::format("cannot create {}: {}", dir.string(), ec.message()));
    }
    ::chmod(app->runtime_dir().c_str(), 0700);

    platform::process::Spec spec;
    spec.program = binary;
    spec.args = options.args;
    spec.env_remove = {"DISPLAY", "WAYLAND_DISPLAY"};
    spec.env["HOME"] = app->home().string();
    spec.env["XDG_DATA_HOME"] = (app->root_ / "data").string();
    spec.env["XDG_RUNTIME_DIR"] = app->runtime_dir().string();
    spec.env["KESTRUNE_HEADLESS"] = "1";
    spec.env["KESTRUNE_PORT"] = "0";
    for (const auto& [name, value] : options.env) spec.env[name] = value;
    for (const auto& name : options.env_remove) {
        spec.env.erase(name);
        spec.env_remove.push_back(name);
    }
    spec.stdin_mode = platform::process::Stdio::null;
    spec.stdout_mode = platform::process::Stdio::pipe;
    spec.stderr_mode = platform::process::Stdio::pipe;

    Impl& impl = *app->impl_;
    impl.child = TRY_CTX(platform::process::Child::spawn(spec), "cannot start " + binary);
    impl.out_reader = std::thread([&impl] { impl.read_stream(platform::process::Stream::out); });
    impl.err_reader = std::thread([&impl] { impl.read_stream(platform::process::Stream::err); });
    if (!options.wait_for_address) return app;

    std::string line;
    {
        std::unique_lock lock(impl.mu);
        bool seen = impl.cv.wait_for(lock, options.start_limit,
                                     [&] { return impl.address_line.has_value() || impl.streams_open == 0; });
        if (!seen || !impl.address_line) {
            std::string out = impl.output;
            lock.unlock();
            std::string why = seen ? "the process closed its output before printing its address"
                                   : fmt::format("no address line within {}ms", options.start_limit.count());
            return core::fail(core::Error(fmt::format("kestrune did not start: {}", why)).add_cause(out));
        }
        line = *impl.address_line;
    }
    if (!app_parse_address(line, &app->port_, &app->token_)) {
        return core::fail(fmt::format("kestrune printed an address line that cannot be read: {}", line));
    }
    app->address_line_ = line;
    app->base_url_ = fmt::format("http://127.0.0.1:{}", app->port_);
    core::http::ClientOptions http_options;
    http_options.no_proxy = true;
    http_options.default_headers.add("Authorization", "Bearer " + app->token_);
    http_options.limits.connect = std::chrono::milliseconds(5000);
    impl.http = core::http::Client(http_options);
    return app;
}

std::string AppProcess::address() const {
    const auto at = address_line_.find("http://");
    return at == std::string::npos ? std::string() : address_line_.substr(at);
}

pid_t AppProcess::pid() const {
    return impl_->child ? impl_->child->pid() : -1;
}

core::Result<AppReply> AppProcess::invoke(std::string_view command, std::string_view args_json,
                                          std::chrono::milliseconds limit) const {
    core::http::Request req{
        .method = "POST", .url = base_url_ + "/invoke/" + app_percent_encode(command), .body = std::string(args_json)};
    req.headers.add("Content-Type", "application/json");
    req.limits.total = limit;
    auto res = TRY(impl_->http.request(req));
    return AppReply{res.status(), std::move(res.body)};
}

core::Result<AppReply> AppProcess::get(std::string_view path,
                                       const std::vector<std::pair<std::string, std::string>>& headers) const {
    core::http::Request req{.method = "GET", .url = base_url_ + std::string(path)};
    for (const auto& [n, v] : headers) req.headers.set(n, v);
    req.limits.total = std::chrono::milliseconds(60000);
    auto res = TRY(impl_->http.request(req));
    return AppReply{res.status(), std::move(res.body)};
}

core::Result<AppReply> AppProcess::post(std::string_view path, std::string_view body,
                                        const std::vector<std::pair<std::string, std::string>>& headers) const {
    core::http::Request req{.method = "POST", .url = base_url_ + std::string(path), .body = std::string(body)};
    req.headers.add("Content-Type", "application/json");
    for (const auto& [n, v] : headers) req.headers.set(n, v);
    req.limits.total = std::chrono::milliseconds(60000);
    auto res = TRY(impl_->http.request(req));
    return AppReply{res.status(), std::move(res.body)};
}

std::string AppProcess::output() const {
    std::lock_guard lock(impl_->mu);
    return impl_->output;
}

std::string AppProcess::standard_output() const {
    std::lock_guard lock(impl_->mu);
    return impl_->standard_output;
}

int AppProcess::stop(std::chrono::milliseconds limit) {
    Impl& impl = *impl_;
    {
        std::unique_lock lock(impl.mu);
        if (impl.exit_code) {
            lock.unlock();
            impl.wait_output_read(std::chrono::steady_clock::now());
            return *impl.exit_code;
        }
    }
    int code;
    if (auto done = impl.child->try_wait()) {
        code = *done;
    } else {
        impl.child->signal_group(SIGTERM);
        auto waited = impl.child->wait(limit);
        code = waited ? *waited : impl.child->kill();
    }
    // Whatever the leader left behind in its group goes too.
    impl.child->kill();
    {
        std::lock_guard lock(impl.mu);
        impl.exit_code = code;
    }
    impl.wait_output_read(std::chrono::steady_clock::now());
    return code;
}

void AppProcess::signal(int signal_number) {
    impl_->child->signal_group(signal_number);
}

std::optional<int> AppProcess::wait_exit(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::optional<int> code;
    {
        std::lock_guard lock(impl_->mu);
        code = impl_->exit_code;
    }
    if (!code) {
        auto waited = impl_->child->wait(limit);
        if (!waited) return std::nullopt;
        code = *waited;
        std::lock_guard lock(impl_->mu);
        impl_->exit_code = code;
    }
    impl_->wait_output_read(deadline);
    return code;
}

bool AppProcess::running() {
    {
        std::lock_guard lock(impl_->mu);
        if (impl_->exit_code) return false;
    }
    auto code = impl_->child->try_wait();
    if (!code) return true;
    std::lock_guard lock(impl_->mu);
    impl_->exit_code = *code;
    return false;
}

}  // namespace kestrune::test

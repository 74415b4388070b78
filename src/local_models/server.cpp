#include "local_models/server.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "core/digest.hpp"
#include "core/ignore_error.hpp"
#include "core/log.hpp"
#include "db/repository/provider.hpp"
#include "db/repository/provider_key.hpp"
#include "local_models/catalog.hpp"
#include "local_models/installed.hpp"
#include "local_models/llama_runtime.hpp"
#include "local_models/manager.hpp"
#include "local_models/memory_fit.hpp"
#include "local_models/server_process.hpp"
#include "local_models/tree.hpp"
#include "platform/atomic_file.hpp"
#include "platform/os_error.hpp"
#include "platform/process.hpp"

namespace kestrune::local_models {
namespace server_detail {
namespace fs = std::filesystem;
constexpr std::string_view kTarget = "kestrune_desktop::local_models";

// A loopback TCP socket bound to the port (listening when asked), or -1.
int loopback_socket(uint16_t port, bool listen) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listen) {
        // As a server would bind: a port in TIME_WAIT after an earlier server still counts as free.
        int yes = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 && ::listen(fd, 128) == 0) return fd;
    } else if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) {
        return fd;
    }
    ::close(fd);
    return -1;
}

bool port_free(uint16_t port) {
    const int fd = loopback_socket(port, true);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

bool port_answers(uint16_t port) {
    const int fd = loopback_socket(port, false);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void remove_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove(path, ec);
}

// The start lock: created exclusively; one left by a start that never finished (older than
// 600 s) is taken over once. A lock dated in the future counts as fresh.
core::Status take_start_lock(const fs::path& lock) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        const int fd = ::open(lock.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd >= 0) {
            ::close(fd);
            return core::ok();
        }
        const int err = errno;
        if (err != EEXIST || attempt == 1) return core::fail(platform::os_error_text(err));
        std::error_code ec;
        const auto modified = fs::last_write_time(lock, ec);
        if (ec) return core::fail(std::string(kStartInProgressText));
        const auto now = fs::file_time_type::clock::now();
        if (modified > now || now - modified <= std::chrono::seconds(kStartLockStaleSeconds))
            return core::fail(std::string(kStartInProgressText));
        remove_quietly(lock);
    }
    return core::fail(std::string(kStartInProgressText));
}

// The library path of the server: the runtime folder first (the release's shared libraries lie
// beside the program), then ours.
std::string library_path(const fs::path& runtime_dir) {
    std::string value = runtime_dir.string();
    if (const char* ours = std::getenv("LD_LIBRARY_PATH"); ours && *ours) value += std::string(":") + ours;
    return value;
}

core::Status write_endpoint_file(const fs::path& root, const EndpointInfo& info) {
    return platform::write_file_synced(endpoint_path(root), pretty_json(info));
}

nlohmann::ordered_json status_payload(std::string_view model_id, std::string_view status,
                                      const std::optional<EndpointInfo>& endpoint = std::nullopt) {
    nlohmann::ordered_json payload{{"model_id", model_id}, {"status", status}};
    if (endpoint) payload["endpoint"] = core::json::to_ordered(*endpoint);
    return payload;
}

// The start's own clean-up after a failure once the server is recorded: the server stopped and
// the provider switched off, so no enabled provider points at a dead server.
core::Error fail_started(LocalModelManager& manager, db::Pool& pool, const ProgressSink& events, core::Error error) {
    core::ignore_error(stop_local_endpoint(manager, events), "stopping a local model server that failed to start");
    core::ignore_error(disable_local_provider(pool), "switching off the provider of a failed local model start");
    remove_quietly(start_lock_path(manager.root()));
    return error;
}

// Waits for the port to answer; false when the attempts run out or the server ended first.
bool wait_ready(LocalModelManager& manager, ServerProcess& process, uint16_t port) {
    for (int attempt = 0; attempt < manager.server_ready_attempts; ++attempt) {
        if (port_answers(port)) return true;
        if (process.exited()) return false;
        std::this_thread::sleep_for(manager.server_ready_interval);
    }
    return false;
}

// The installed runtime's program, if the runtime still is what was installed: a program whose
// recorded digest no longer matches is refused; one installed without a digest starts.
core::Result<std::string> checked_runtime(LocalModelManager& manager) {
    const RuntimeStatus runtime = install_embedded_runtime(manager);
    if (!runtime.executable) return core::fail(std::string(kRuntimeNotInstalledText));
    const auto manifest = read_runtime_manifest(runtime_folder(manager.root()));
    if (manifest && manifest->executable_sha256) {
        const auto digest = core::sha256_file_hex(*runtime.executable);
        if (digest != manifest->executable_sha256) return core::fail(std::string(kRuntimeIntegrityText));
    }
    return *runtime.executable;
}

}  // namespace server_detail

std::filesystem::path endpoint_path(const std::filesystem::path& root) {
    return root / "endpoint.json";
}
std::filesystem::path start_lock_path(const std::filesystem::path& root) {
    return root / "endpoint.starting.lock";
}
std::filesystem::path model_log_path(const std::filesystem::path& root, std::string_view model_id) {
    return root / "logs" / (std::string(model_id) + ".jsonl");
}
std::filesystem::path server_output_path(const std::filesystem::path& root, std::string_view model_id) {
    return root / "logs" / (std::string(model_id) + ".server.log");
}

std::vector<std::string> server_launch_args(const std::string& model_file, uint16_t port,
                                            const ModelParameters& parameters) {
    std::vector<std::string> args{"--model",        model_file,
                                  "--port",         std::to_string(port),
                                  "--ctx-size",     std::to_string(parameters.context_tokens),
                                  "--cache-type-k", parameters.kv_cache_type,
                                  "--cache-type-v", parameters.kv_cache_type};
    const auto& tpl = parameters.chat_template;
    if (tpl && tpl->find_first_not_of(" \t\r\n\f\v") != std::string::npos) {
        args.emplace_back("--chat-template");
        args.push_back(*tpl);
    }
    return args;
}

core::Result<EndpointInfo> start_local_model(LocalModelManager& manager, db::Pool& pool, const ProgressSink& events,
                                             std::string_view model_id, std::optional<uint16_t> port_arg) {
    namespace d = server_detail;
    namespace fs = std::filesystem;
    const uint16_t port = port_arg.value_or(kDefaultLocalModelPort);
    // Until the server is recorded, where a move of the tree sees it.
    const auto use = TRY(manager.root_use.enter());
    {
        std::lock_guard lock(manager.state_mutex);
        if (manager.state.server) return core::fail(std::string(kServerAlreadyRunningText));
    }
    if (!d::port_free(port)) return core::fail(fmt::format(fmt::runtime(kPortInUseText), port));

    const auto installed = TRY(load_installed_models(manager));
    const InstalledModel* model = nullptr;
    for (const auto& entry : installed) {
        if (entry.model_id == model_id && entry.status == InstalledModelStatus::verified) {
            model = &entry;
            break;
        }
    }
    if (!model) return core::fail(std::string(kModelNotInstalledText));

    const std::string program = TRY(d::checked_runtime(manager));
    const ModelParameters parameters = TRY(resolve_launch_config(manager, model_id));
    const MemoryEstimate estimate = TRY(estimate_model_memory(manager, model_id, parameters));
    if (!estimate.fits_device) return core::fail(estimate.reason.value_or(std::string(kOverBudgetText)));
    if (parameters.vision || parameters.mtp) return core::fail(std::string(kVisionMtpText));

    const fs::path root = manager.root();
    const fs::path lock_file = start_lock_path(root);
    TRY(d::take_start_lock(lock_file));

    EndpointInfo info;
    info.model_id = std::string(model_id);
    info.url = fmt::format("http://127.0.0.1:{}/v1", port);
    info.port = port;
    info.started_at_ms = manager.now_ms();
    info.status = "starting";
    info.context_tokens = parameters.context_tokens;
    info.launch_args = server_launch_args(model->file_path, port, parameters);

    platform::process::Spec spec;
    spec.program = program;
    spec.args = info.launch_args;
    spec.stdin_mode = platform::process::Stdio::null;
    std::error_code ec;
    fs::create_directories(root / "logs", ec);
    spec.output_file = server_output_path(root, model_id).string();
    spec.new_session = true;
    // The server outlives the app by design (the next start adopts it), so the kernel must not end it
    // with the app.
    spec.ends_with_app = false;
    spec.env["LD_LIBRARY_PATH"] = d::library_path(runtime_folder(root));
    auto child = platform::process::Child::spawn(spec);
    if (!child) {
        d::remove_quietly(lock_file);
        return core::fail(child.error().message());
    }
    const auto process = ServerProcess::started(std::move(*child));
    info.pid = static_cast<uint32_t>(process->pid());

    {
        std::lock_guard lock(manager.state_mutex);
        if (manager.state.server) {
            process->stop();
            d::remove_quietly(lock_file);
            return core::fail(std::string(kLostStartRaceText));
        }
        manager.state.server = RunningServer{info, process};
    }
    if (auto written = d::write_endpoint_file(root, info); !written)
        return core::fail(d::fail_started(manager, pool, events, std::move(written).error()));

    if (!d::wait_ready(manager, *process, port))
        return core::fail(
            d::fail_started(manager, pool, events, core::Error(fmt::format(fmt::runtime(kNotReadyText), port))));

    info.status = "running";
    {
        std::lock_guard lock(manager.state_mutex);
        if (manager.state.server) manager.state.server->endpoint = info;
    }
    if (auto written = d::write_endpoint_file(root, info); !written)
        return core::fail(d::fail_started(manager, pool, events, std::move(written).error()));
    d::remove_quietly(lock_file);
    if (auto logged = append_model_log(manager, model_id, "info", fmt::format(fmt::runtime(kStartedLog), info.url));
        !logged)
        return core::fail(d::fail_started(manager, pool, events, std::move(logged).error()));
    emit_local_model_status(events, d::status_payload(model_id, "running", info));

    auto chat_model = register_local_provider(pool, manager.hub_base_url(), model_id, info);
    if (!chat_model) return core::fail(d::fail_started(manager, pool, events, std::move(chat_model).error()));
    EndpointInfo reply = info;
    reply.chat_model_id = *chat_model;
    return reply;
}

core::Status stop_local_endpoint(LocalModelManager& manager, const ProgressSink& events) {
    std::optional<RunningServer> server;
    {
        std::lock_guard lock(manager.state_mutex);
        server.swap(manager.state.server);
    }
    if (!server) return core::ok();
    const std::string& model_id = server->endpoint.model_id;
    emit_local_model_status(events, server_detail::status_payload(model_id, "stopping"));
    server->process->stop();
    const auto root = manager.root();
    server_detail::remove_quietly(endpoint_path(root));
    server_detail::remove_quietly(start_lock_path(root));
    TRY(append_model_log(manager, model_id, "info", kStoppedLog));
    emit_local_model_status(events, server_detail::status_payload(model_id, "stopped"));
    return core::ok();
}

core::Status stop_local_model(LocalModelManager& manager, db::Pool& pool, const ProgressSink& events) {
    auto stopped = stop_local_endpoint(manager, events);
    auto disabled = disable_local_provider(pool);
    if (!stopped) return stopped;
    return disabled;
}

core::Status disable_local_provider(db::Pool& pool) {
    const auto providers = TRY(db::select_providers(pool));
    for (const auto& provider : providers) {
        if (provider.name != kLocalProviderName) continue;
        if (provider.enabled) {
            db::Provider off = provider;
            off.enabled = false;
            TRY(db::update_provider_row(pool, off));
        }
        for (const auto& model : TRY(db::select_models(pool, provider.id))) {
            if (model.enabled) TRY(db::set_model_enabled(pool, model.id, false));
        }
        return core::ok();
    }
    return core::ok();
}

core::Result<std::string> register_local_provider(db::Pool& pool, std::string_view hub_base_url,
                                                  std::string_view model_id, const EndpointInfo& endpoint) {
    const auto entry = find_catalog_model(hub_base_url, model_id);
    if (!entry) return core::fail(std::string(kModelNotFoundText));
    std::optional<db::Provider> provider;
    for (auto& row : TRY(db::select_providers(pool))) {
        if (row.name == kLocalProviderName) {
            provider = std::move(row);
            break;
        }
    }
    std::string provider_id;
    if (!provider) {
        db::NewProviderWithKey input;
        input.provider.name = std::string(kLocalProviderName);
        input.provider.protocol = domain::ProviderProtocol::OpenAi;
        input.provider.base_url = endpoint.url;
        input.provider.timeout_ms = 30000;
        input.provider.max_retries = 1;
        input.api_key = std::string(kLocalProviderPlaceholderKey);
        provider_id = TRY(db::create_provider_with_key(pool, input));
    } else {
        provider_id = provider->id;
        if (provider->base_url != endpoint.url || !provider->enabled) {
            provider->base_url = endpoint.url;
            provider->enabled = true;
            TRY(db::update_provider_row(pool, *provider));
        }
        if (!provider->credential_id) TRY(db::replace_provider_key(pool, *provider, kLocalProviderPlaceholderKey));
    }
    for (auto& model : TRY(db::select_models(pool, provider_id))) {
        if (model.model_key != model_id) continue;
        model.display_name = entry->name;
        model.endpoint_mode = domain::EndpointMode::ChatCompletions;
        model.endpoint_path = "/chat/completions";
        model.context_window_tokens = endpoint.context_tokens;
        model.enabled = true;
        TRY(db::update_model_row(pool, model));
        return model.id;
    }
    db::NewModel input;
    input.provider_id = provider_id;
    input.model_key = std::string(model_id);
    input.display_name = entry->name;
    input.endpoint_mode = domain::EndpointMode::ChatCompletions;
    input.endpoint_path = "/chat/completions";
    input.context_window_tokens = endpoint.context_tokens;
    const auto made = TRY(db::insert_model(pool, input));
    return made.id;
}

core::Result<std::optional<EndpointInfo>> check_local_endpoint(LocalModelManager& manager, db::Pool& pool,
                                                               const ProgressSink& events) {
    std::optional<EndpointInfo> reply;
    bool ended = false;
    {
        std::lock_guard lock(manager.state_mutex);
        if (manager.state.server) {
            reply = manager.state.server->endpoint;
            // Asking reaps our own child once it has ended.
            if (manager.state.server->process->exited()) {
                manager.state.server.reset();
                ended = true;
            }
        }
    }
    const auto root = manager.root();
    if (ended) {
        reply->status = "stale";
        server_detail::remove_quietly(endpoint_path(root));
        core::ignore_error(append_model_log(manager, reply->model_id, "error", kExitedLog),
                           "writing the log line of a local model server that ended");
        emit_local_model_status(events, server_detail::status_payload(reply->model_id, "stale", *reply));
    } else if (!reply) {
        auto text = read_optional_file(endpoint_path(root));
        if (!text || !*text) return std::optional<EndpointInfo>();
        auto left = core::json::from_text<EndpointInfo>(**text);
        if (!left) return std::optional<EndpointInfo>();
        reply = std::move(*left);
        reply->status = "stale";
        server_detail::remove_quietly(endpoint_path(root));
    }
    if (reply->status == "stale") TRY(disable_local_provider(pool));
    return reply;
}

void adopt_left_server(LocalModelManager& manager) {
    namespace fs = std::filesystem;
    const auto root = manager.root();
    auto text = read_optional_file(endpoint_path(root));
    if (!text || !*text) return;
    auto left = core::json::from_text<EndpointInfo>(**text);
    if (!left || !left->pid) return;
    const pid_t pid = static_cast<pid_t>(*left->pid);
    std::error_code ec;
    const fs::path program = fs::canonical(server_program_path(runtime_folder(root)), ec);
    if (ec || !platform::process::process_running(pid)) return;
    if (platform::process::process_executable(pid) != program.string()) return;
    left->status = "running";
    std::lock_guard lock(manager.state_mutex);
    manager.state.server = RunningServer{*left, ServerProcess::adopted(pid, program.string())};
    core::log::info(server_detail::kTarget, "adopted the local model server an earlier run left running",
                    {{"model", left->model_id}, {"pid", static_cast<long>(pid)}});
}

core::Status append_model_log(LocalModelManager& manager, std::string_view model_id, std::string_view level,
                              std::string_view message) {
    const auto path = model_log_path(manager.root(), model_id);
    const std::string line = model_log_line(ModelLogEntry{manager.now_ms(), std::string(level), std::string(message)});
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    if (fd < 0) return core::fail(platform::os_error_text(errno));
    size_t done = 0;
    while (done < line.size()) {
        const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            return core::fail(platform::os_error_text(err));
        }
        done += static_cast<size_t>(n);
    }
    ::close(fd);
    return core::ok();
}

void emit_local_model_status(const ProgressSink& events, const nlohmann::ordered_json& payload) {
    if (events) events(kLocalModelStatusEvent, core::json::dump(payload));
}

}  // namespace kestrune::local_models

// The shared frame of the long local-model jobs (model downloads and runtime installs): where
// they run, the HTTP client they fetch with, the streaming of a response body into a file in
// pieces (each piece written, then reported once), and the end of a failed job.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/background_work.hpp"
#include "core/cancel.hpp"
#include "core/failure.hpp"
#include "core/http.hpp"
#include "core/record.hpp"
#include "core/result.hpp"
#include "local_models/progress_sink.hpp"
#include "local_models/records.hpp"

namespace kestrune::local_models {

class LocalModelManager;

// What a job needs of the application: the manager, the sink its progress goes to (empty in some
// tests) and the count of background work that the application's shutdown cancels and waits for.
struct LocalJobHost {
    LocalModelManager& manager;
    ProgressSink events;
    core::BackgroundWork& background;
};

inline constexpr std::string_view kNotWebAddressText = "only http and https addresses can be downloaded";

// A status code and its standard reason phrase ("404 Not Found"), or the code and
// "<unknown status code>".
std::string http_status_text(int status);

// A query value in the form encoding of HTML forms: letters, digits and "*-._" stay, a space
// becomes "+", every other byte "%XX".
std::string form_encode(std::string_view value);

// Fails with kNotWebAddressText unless the address is an http or https URL with a host.
core::Status check_web_address(std::string_view url);

// The error of a request that got no answer, with its text: one that never reached the server
// (its name did not resolve, or nothing accepted the connection) carries
// download_server_unreachable, told apart by the client's kind of error and not by its words.
core::Error unanswered_error(const core::Error& error);

// A client for the jobs' requests: follows redirects (to http and https only), sends the user
// agent, and gives up on a connection that cannot be made or a server that falls silent.
core::http::Client job_client(const LocalModelManager& manager, std::string_view user_agent);

// A file written from the start or appended to; closed when dropped.
class OutputFile {
public:
    static core::Result<OutputFile> open(const std::filesystem::path& path, bool append);
    OutputFile(OutputFile&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
    OutputFile& operator=(OutputFile&&) = delete;
    ~OutputFile();
    core::Status write(std::string_view bytes);
    // Pushes the written bytes to the disk.
    core::Status sync();

private:
    explicit OutputFile(int fd) : fd_(fd) {}
    int fd_ = -1;
};

// Reads the body to its end into `file`. Arriving chunks are gathered into pieces of the
// manager's piece size (or what arrived within its interval); each piece is written and then
// `on_piece` is called with the bytes written so far (starting from `written`). A cancel of the
// token or a failed read first writes what was gathered, so nothing received is lost; a cancel
// then fails with `cancelled`, a read failure with the client's text. Gives the final count.
core::Result<uint64_t> stream_body_to_file(core::http::Response& response, OutputFile& file, uint64_t written,
                                           const LocalModelManager& manager, const core::CancellationToken& token,
                                           const core::Error& cancelled,
                                           const std::function<void(uint64_t written)>& on_piece);

// downloaded x 100 / total in single precision (100 for an empty total).
float percentage_of(uint64_t downloaded, uint64_t total);

// A job's place in the application's background work, taken before anything of the job is
// recorded (fails with the dispatcher's shutdown text once shutdown began) and given back when the job ends.
// Its token is cancelled by the job's own cancel and by the shutdown.
class JobTicket {
public:
    static core::Result<JobTicket> take(core::BackgroundWork& background);
    JobTicket(JobTicket&& other) noexcept : background_(other.background_), token_(other.token_) {
        other.background_ = nullptr;
    }
    JobTicket& operator=(JobTicket&&) = delete;
    ~JobTicket();
    const core::CancellationToken& token() const { return token_; }

private:
    JobTicket(core::BackgroundWork* background, core::CancellationToken token)
        : background_(background), token_(std::move(token)) {}
    core::BackgroundWork* background_;
    core::CancellationToken token_;
};

// Runs `job` on the task pool, holding the ticket until it ends. When the pool takes no more tasks
// (shutdown) the job runs here: its token is cancelled then, so it only records its end.
void spawn_local_job(JobTicket ticket, std::function<void()> job);

// The payload of a job's progress events ("local-model-download-progress",
// "local-model-runtime-progress"): its activity record as the page follows it. A runtime install
// names no model, and its events carry no "model_id".
struct JobProgress {
    std::string task_id;
    std::optional<std::string> model_id;
    KESTRUNE_JOB_STATE(KESTRUNE_FIELD_MEMBER)
    std::optional<std::string> error;
    // What failed, as data, when it is known; left out otherwise.
    std::optional<core::Failure> failure;
};
KESTRUNE_RECORD(JobProgress)

// Where a job's progress goes: the sink (empty in some tests) and the job's event name.
struct JobEvents {
    ProgressSink sink;
    std::string_view event;
};

void emit_job_progress(const JobEvents& events, const JobProgress& progress);

// Records the job's state, then reports the same values (the other way round with event_first);
// a record that cannot be written is logged with `unrecorded_log`.
void record_job_progress(LocalModelManager& manager, const JobEvents& events, const LocalModelActivity& record,
                         std::string_view unrecorded_log, bool event_first = false);

// Records the end of a failed job: "cancelled" when its token was cancelled at any time, else
// "error", with the error's text and its failure; then reports the stored record (its model, else
// `model_id`), or, when it could not be stored, the status alone with `unrecorded_text` as its
// error and the failure as it came.
void finish_failed_job(LocalModelManager& manager, const JobEvents& events, const std::string& task_id,
                       const std::optional<std::string>& model_id, const core::CancellationToken& token,
                       const core::Error& error, std::string_view unrecorded_text);

}  // namespace kestrune::local_models

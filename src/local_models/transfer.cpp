/*
 * Carries a long download job from its place in the background work to its last progress event. A
 * ticket is taken first and rides along with the job on the task pool, and its token is what the
 * streaming loop checks between chunks. The body goes from the HTTP response through a gathering
 * buffer into a file, with a callback after each written piece. Job state goes both to the stored
 * activity and to the event sink, and a failed job still sends an event when its end cannot be
 * stored.
 */
#include "local_models/transfer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/background_work.hpp"
#include "core/ignore_error.hpp"
#include "core/record_impl.hpp"
#include "core/thread_pools.hpp"
#include "core/url.hpp"
#include "local_models/activity.hpp"
#include "local_models/manager.hpp"
#include "local_models/tree.hpp"

namespace kestrune::local_models {
namespace transfer_detail {

// Call this straight after the failing system call, since any later library call may overwrite
// errno.
core::Error errno_error() {
    return core::Error(file_error_text(std::error_code(errno, std::system_category())));
}

// One row of the table that http_status_text searches.
struct Reason {
    int status;
    std::string_view phrase;
};
// The search compares every code, so the order of rows has no effect. A code without a row, such
// as 418, comes out as "418 <unknown status code>".
constexpr Reason kReasons[] = {{100, "Continue"},
                               {101, "Switching Protocols"},
                               {200, "OK"},
                               {201, "Created"},
                               {202, "Accepted"},
                               {203, "Non Authoritative Information"},
                               {204, "No Content"},
                               {205, "Reset Content"},
                               {206, "Partial Content"},
                               {300, "Multiple Choices"},
                               {301, "Moved Permanently"},
                               {302, "Found"},
                               {303, "See Other"},
                               {304, "Not Modified"},
                               {307, "Temporary Redirect"},
                               {308, "Permanent Redirect"},
                               {400, "Bad Request"},
                               {401, "Unauthorized"},
                               {402, "Payment Required"},
                               {403, "Forbidden"},
                               {404, "Not Found"},
                               {405, "Method Not Allowed"},
                               {406, "Not Acceptable"},
                               {407, "Proxy Authentication Required"},
                               {408, "Request Timeout"},
                               {409, "Conflict"},
                               {410, "Gone"},
                               {411, "Length Required"},
                               {412, "Precondition Failed"},
                               {413, "Payload Too Large"},
                               {414, "URI Too Long"},
                               {415, "Unsupported Media Type"},
                               {416, "Range Not Satisfiable"},
                               {417, "Expectation Failed"},
                               {421, "Misdirected Request"},
                               {422, "Unprocessable Entity"},
                               {423, "Locked"},
                               {424, "Failed Dependency"},
                               {426, "Upgrade Required"},
                               {428, "Precondition Required"},
                               {429, "Too Many Requests"},
                               {431, "Request Header Fields Too Large"},
                               {451, "Unavailable For Legal Reasons"},
                               {500, "Internal Server Error"},
                               {501, "Not Implemented"},
                               {502, "Bad Gateway"},
                               {503, "Service Unavailable"},
                               {504, "Gateway Timeout"},
                               {505, "HTTP Version Not Supported"},
                               {507, "Insufficient Storage"},
                               {508, "Loop Detected"},
                               {511, "Network Authentication Required"}};

}  // namespace transfer_detail

std::string http_status_text(int status) {
    for (const auto& reason : transfer_detail::kReasons)
        if (reason.status == status) return std::to_string(status) + " " + std::string(reason.phrase);
    return std::to_string(status) + " <unknown status code>";
}

// Works byte by byte, so a UTF-8 character becomes several escapes: "a b/é" gives "a+b%2F%C3%A9".
// The explicit ranges keep the result independent of the locale, which isalnum would not.
std::string form_encode(std::string_view value) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(value.size());
    for (const char ch : value) {
        // Where char is signed, a byte from 0x80 up is negative and would give a negative index
        // into kHex below.
        const auto c = static_cast<unsigned char>(ch);
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '*' || c == '-' ||
            c == '.' || c == '_') {
            out.push_back(ch);
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            // The high four bits come first, then the low four: 0x2F gives '2' and then 'F'.
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
        }
    }
    return out;
}

// A parse failure, another scheme and a missing host all end in the same text; the parser's own
// error is dropped.
core::Status check_web_address(std::string_view url) {
    auto parsed = core::url::parse(url);
    if (!parsed || (parsed->scheme != "http" && parsed->scheme != "https") || parsed->host.empty())
        return core::fail(std::string(kNotWebAddressText));
    return {};
}

// The result is built from the message alone, so the kind is read from the original error and is
// not passed on to the caller.
core::Error unanswered_error(const core::Error& error) {
    core::Error out(error.message());
    if (error.kind() == core::http::kKindConnect)
        return core::with_failure(std::move(out), core::failure<core::FailureCode::download_server_unreachable>());
    return out;
}

// An empty user agent sets no header here. The limits cover connecting and silence, so a long
// download that keeps sending is not stopped by either.
core::http::Client job_client(const LocalModelManager& manager, std::string_view user_agent) {
    core::http::ClientOptions options;
    options.follow_redirects = true;
    if (!user_agent.empty()) options.default_headers.set("User-Agent", std::string(user_agent));
    options.limits.connect = manager.download_connect_limit;
    options.limits.idle = manager.download_idle_limit;
    return core::http::Client(std::move(options));
}

core::Result<OutputFile> OutputFile::open(const std::filesystem::path& path, bool append) {
    // O_APPEND puts every write at the end of the file, which lets a later attempt continue a
    // partial one; O_TRUNC discards old content. O_CLOEXEC keeps the descriptor out of programs
    // started by this process.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC);
    // Mode 0600 applies only when the file is created; an existing file keeps its permissions.
    const int fd = ::open(path.c_str(), flags, 0600);
    if (fd < 0) return std::unexpected(transfer_detail::errno_error());
    return OutputFile(fd);
}

// A moved-from object holds -1, so each descriptor is closed once, by its last owner.
OutputFile::~OutputFile() {
    if (fd_ >= 0) ::close(fd_);
}

// The system may take fewer bytes than offered: if 4 of 10 are taken, the loop offers the other 6.
// On failure, earlier parts may already be in the file.
core::Status OutputFile::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            // A signal arrived before anything was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return std::unexpected(transfer_detail::errno_error());
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return {};
}

core::Status OutputFile::sync() {
    // fdatasync waits for the data and the file size, but not for details such as timestamps.
    if (::fdatasync(fd_) != 0) return std::unexpected(transfer_detail::errno_error());
    return {};
}

core::Result<uint64_t> stream_body_to_file(core::http::Response& response, OutputFile& file, uint64_t written,
                                           const LocalModelManager& manager, const core::CancellationToken& token,
                                           const core::Error& cancelled,
                                           const std::function<void(uint64_t written)>& on_piece) {
    using clock = std::chrono::steady_clock;
    // A piece size of 0 would make the inner loop below run forever, because an empty buffer would
    // still count as a full piece.
    const size_t piece_bytes = std::max<size_t>(manager.download_piece_bytes, 1);
    std::string gathered;
    gathered.reserve(piece_bytes);
    auto piece_started = clock::now();
    // Writes the first `n` gathered bytes as one piece and reports it.
    auto put_piece = [&](size_t n) -> core::Status {
        // Returning before the clock is reset means that an empty flush neither reports nor starts
        // a new interval.
        if (n == 0) return {};
        TRY(file.write(std::string_view(gathered).substr(0, n)));
        written += n;
        // Bytes beyond the piece stay at the front of the buffer for the next one.
        gathered.erase(0, n);
        piece_started = clock::now();
        // Called only after the write succeeded, so the reported count never runs ahead of the
        // file.
        on_piece(written);
        return {};
    };
    while (true) {
        auto chunk = response.next_chunk();
        if (!chunk || token.is_cancelled()) {
            // Whatever arrived is kept, so the next attempt continues after it.
            TRY(put_piece(gathered.size()));
            // Cancellation wins over a read failure when both hold. A failed write of the gathered
            // bytes comes before either, as TRY has already returned it.
            if (token.is_cancelled()) return std::unexpected(cancelled);
            return core::fail(chunk.error().message());
        }
        // A successful result without a chunk marks the end of the body.
        if (!*chunk) break;
        // One chunk may fill several pieces: with a piece size of 4, 3 gathered bytes and a chunk
        // of 7 give two pieces and leave 2 bytes.
        gathered.append(**chunk);
        while (gathered.size() >= piece_bytes) TRY(put_piece(piece_bytes));
        // Keeps progress moving on a slow connection. The time is looked at only when a chunk
        // arrives, so a silent server triggers no flush.
        if (clock::now() - piece_started >= manager.download_piece_interval) TRY(put_piece(gathered.size()));
    }
    // The remainder is shorter than a piece. If nothing remains there is no extra report, so an
    // empty body never calls on_piece.
    TRY(put_piece(gathered.size()));
    return written;
}

// The empty total is handled first to avoid dividing by zero. 1 of 4 bytes gives 25; the result is
// not capped at 100.
float percentage_of(uint64_t downloaded, uint64_t total) {
    if (total == 0) return 100.0f;
    return static_cast<float>(downloaded) * 100.0f / static_cast<float>(total);
}

core::Result<JobTicket> JobTicket::take(core::BackgroundWork& background) {
    // A successful enter must be matched by one leave, which the ticket's destructor makes.
    if (!background.enter()) return core::fail(std::string(core::kShuttingDownText));
    return JobTicket(&background, background.token().child());
}

JobTicket::~JobTicket() {
    // A moved-from ticket has a null pointer and so does not leave a second time.
    if (background_) background_->leave();
}

void spawn_local_job(JobTicket ticket, std::function<void()> job) {
    // The ticket can only be moved, while the closure is copied into the pool and kept here for
    // the fallback. Sharing lets both copies hold it, and the place is given back when the last
    // copy is destroyed.
    auto shared = std::make_shared<JobTicket>(std::move(ticket));
    auto run = [shared, job] { job(); };
    if (!core::runtime::tasks().spawn(run)) run();
}

KESTRUNE_RECORD_FIELDS(JobProgress, task_id, (model_id, "model_id", core::json::kSkipNone),
                       KESTRUNE_JOB_STATE(KESTRUNE_FIELD_NAME) error, (failure, "failure", core::json::kSkipNone))

void emit_job_progress(const JobEvents& events, const JobProgress& progress) {
    // With an empty sink the JSON text is not even built.
    if (events.sink) events.sink(events.event, core::json::to_text(progress));
}

namespace transfer_detail {

// The record's own model takes precedence over the fallback. The values are matched by position,
// so their order must follow the fields of JobProgress.
JobProgress progress_of(const LocalModelActivity& record, const std::optional<std::string>& model_id) {
    return JobProgress{record.task_id,     record.model_id ? record.model_id : model_id,
                       record.phase,       record.downloaded_bytes,
                       record.total_bytes, record.percentage,
                       record.status,      record.error,
                       record.failure};
}

}  // namespace transfer_detail

void record_job_progress(LocalModelManager& manager, const JobEvents& events, const LocalModelActivity& record,
                         std::string_view unrecorded_log, bool event_first) {
    // Built once before either step, so both orders send the same values, and a failed store does
    // not hold back the event.
    const JobProgress progress = transfer_detail::progress_of(record, std::nullopt);
    if (event_first) emit_job_progress(events, progress);
    core::ignore_error(update_activity(manager, record), unrecorded_log);
    if (!event_first) emit_job_progress(events, progress);
}

void finish_failed_job(LocalModelManager& manager, const JobEvents& events, const std::string& task_id,
                       const std::optional<std::string>& model_id, const core::CancellationToken& token,
                       const core::Error& error, std::string_view unrecorded_text) {
    // The token decides, not the error: a disk error that comes after a cancel is stored as
    // "cancelled" but keeps its own message.
    const std::string status = token.is_cancelled() ? "cancelled" : "error";
    std::optional<core::Failure> failure;
    if (error.failure()) failure = *error.failure();
    auto record = finish_activity(manager, task_id, status, error.message(), failure);
    if (record) {
        emit_job_progress(events, transfer_detail::progress_of(*record, model_id));
        return;
    }
    // Without a stored record the byte count is 0, total and percentage are absent, and the status
    // also serves as the phase.
    emit_job_progress(events, JobProgress{task_id, model_id, status, 0, std::nullopt, std::nullopt, status,
                                          std::string(unrecorded_text), std::move(failure)});
}

}  // namespace kestrune::local_models

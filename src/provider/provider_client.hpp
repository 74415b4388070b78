// ProviderClient: the one interface through which the rest of the system calls a model. A client
// is held behind a shared pointer and keeps no state of one call beyond the call, so any number of
// calls may run on it at once from different threads. The API key comes with every call and is
// never kept.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "core/cancel.hpp"
#include "provider/chat_request.hpp"
#include "provider/event_stream.hpp"
#include "provider/provider_error.hpp"
#include "provider/stream_event.hpp"
#include "security/known_secrets.hpp"

namespace kestrune::provider {

class ProviderClient : public std::enable_shared_from_this<ProviderClient> {
public:
    virtual ~ProviderClient() = default;

    // The client's fixed name ("openai", "anthropic").
    virtual std::string_view name() const = 0;

    // How many times a failed call may be repeated: the provider's "max retries". Every call of a
    // client is one attempt; the caller repeats it (provider/retry.hpp), so that one owner counts
    // the attempts and a call never makes more than max_retries + 1 requests.
    uint32_t max_retries() const { return max_retries_; }

    // Sends the request (one attempt, under the client's attempt limit) and, once a success
    // status arrives, returns the receiving end of the call's channel: Start first, then the
    // decoded events; a successful stream ends with Usage and Finish, a failed or cancelled one
    // with Error. A token that fires before the answer arrives gives Cancelled; after that, it
    // makes the decoding task send Error {Cancelled, "cancelled"} and close the channel.
    // Blocks the calling thread until the answer's head arrived or the call failed.
    // A failed call's text has passed the call's known secrets (known_secrets below), so a
    // service that echoes the key or a header value back shows nothing of it.
    CallResult<StreamReceiver> stream(const ChatRequest& request, const std::string& api_key,
                                      core::CancellationToken cancel);

    // Sends the request without streaming (one attempt) and returns a Completed event with the
    // whole answer. Failures are masked as for stream().
    CallResult<StreamEvent> complete(const ChatRequest& request, const std::string& api_key);

    // What this call sends that is secret: the key, the client's default header values and the
    // request's own header values. Errors that arrive later inside a stream pass it too.
    security::KnownSecrets known_secrets(const ChatRequest& request, const std::string& api_key) const;

    // Runs complete() while watching the token: whichever ends first decides (when both are
    // ready at one check, either may win). A token already cancelled gives Cancelled at once.
    // When the token wins, the unfinished completion is abandoned: it runs on by itself on a copy
    // of the request and key and its result is dropped (see complete_abandonable).
    CallResult<StreamEvent> complete_cancellable(const ChatRequest& request, const std::string& api_key,
                                                 core::CancellationToken cancel);

    // Runs the completion on the calling thread and stops its transfer once `stop` fires (giving
    // Cancelled); returns only when the transfer has ended, so nothing of the call outlives it.
    // A client that cannot abort its transfer runs it to its end.
    CallResult<StreamEvent> complete_stoppable(const ChatRequest& request, const std::string& api_key,
                                               const core::CancellationToken& stop);

protected:
    explicit ProviderClient(uint32_t max_retries = 0) : max_retries_(max_retries) {}

    // The client's own work behind stream() and complete().
    virtual CallResult<StreamReceiver> open_stream(const ChatRequest& request, const std::string& api_key,
                                                   core::CancellationToken cancel) = 0;
    virtual CallResult<StreamEvent> run_complete(const ChatRequest& request, const std::string& api_key) = 0;
    // Headers the client sends with every call (the provider's configured ones), if any.
    virtual const core::http::Headers* default_headers() const { return nullptr; }

    // The completion run by complete_cancellable. `abandon` fires when the caller stopped
    // waiting; a client that can abort its transfer overrides this to stop at once. The default
    // runs complete() to its end.
    virtual CallResult<StreamEvent> complete_abandonable(const ChatRequest& request, const std::string& api_key,
                                                         const core::CancellationToken& abandon);

private:
    const uint32_t max_retries_;
};

using ProviderClientPtr = std::shared_ptr<ProviderClient>;

}  // namespace kestrune::provider

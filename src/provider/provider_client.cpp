#include "provider/provider_client.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <random>

#include <nlohmann/json.hpp>

#include "core/thread_pools.hpp"

namespace kestrune::provider {

namespace client_detail {

// The meeting point of complete_cancellable and the completion it runs. The completion works on
// its own copies of the request and key, as it may outlive the caller's.
struct CompletionRace {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<CallResult<StreamEvent>> result;
    bool cancelled = false;
    ChatRequest request;
    std::string api_key;
    core::CancellationToken abandon;
};

bool race_coin_flip() {
    thread_local std::minstd_rand rng{std::random_device{}()};
    return (rng() & 1u) != 0;
}

template <class T>
CallResult<T> masked_result(CallResult<T> result, const security::KnownSecrets& secrets) {
    if (result) return result;
    return call_fail(result.error().masked(secrets));
}

}  // namespace client_detail

security::KnownSecrets ProviderClient::known_secrets(const ChatRequest& request, const std::string& api_key) const {
    security::KnownSecrets secrets;
    secrets.add(api_key);
    if (const core::http::Headers* headers = default_headers())
        for (const auto& header : headers->items()) secrets.add(header.value);
    if (const nlohmann::json* extra = request.config_member("request_headers"); extra && extra->is_object())
        for (const auto& [name, value] : extra->items())
            if (value.is_string()) secrets.add(value.get_ref<const std::string&>());
    return secrets;
}

CallResult<StreamReceiver> ProviderClient::stream(const ChatRequest& request, const std::string& api_key,
                                                  core::CancellationToken cancel) {
    return client_detail::masked_result(open_stream(request, api_key, std::move(cancel)),
                                        known_secrets(request, api_key));
}

CallResult<StreamEvent> ProviderClient::complete(const ChatRequest& request, const std::string& api_key) {
    return client_detail::masked_result(run_complete(request, api_key), known_secrets(request, api_key));
}

CallResult<StreamEvent> ProviderClient::complete_abandonable(const ChatRequest& request, const std::string& api_key,
                                                             const core::CancellationToken&) {
    return complete(request, api_key);
}

CallResult<StreamEvent> ProviderClient::complete_stoppable(const ChatRequest& request, const std::string& api_key,
                                                           const core::CancellationToken& stop) {
    if (stop.is_cancelled()) return call_fail(ProviderCallError::cancelled());
    return client_detail::masked_result(complete_abandonable(request, api_key, stop), known_secrets(request, api_key));
}

CallResult<StreamEvent> ProviderClient::complete_cancellable(const ChatRequest& request, const std::string& api_key,
                                                             core::CancellationToken cancel) {
    if (cancel.is_cancelled()) return call_fail(ProviderCallError::cancelled());

    auto race = std::make_shared<client_detail::CompletionRace>();
    race->request = request;
    race->api_key = api_key;
    // Keeps the client alive while an abandoned completion still runs on it.
    std::shared_ptr<ProviderClient> self = weak_from_this().lock();

    // The caller is usually a task of the task pool; the completion runs on the other pool, since
    // a pool task never waits for a task of its own pool.
    bool started = core::runtime::blocking().spawn([race, self, client = this] {
        auto result = client->complete_abandonable(race->request, race->api_key, race->abandon);
        std::lock_guard lock(race->mu);
        race->result = std::move(result);
        race->cv.notify_all();
    });
    if (!started) {
        // The runtime is stopping: run here, watching the token only before and after.
        auto result = complete(request, api_key);
        if (cancel.is_cancelled()) return call_fail(ProviderCallError::cancelled());
        return result;
    }

    {
        core::ScopedCancelCallback on_cancel(cancel, [race] {
            std::lock_guard lock(race->mu);
            race->cancelled = true;
            race->cv.notify_all();
        });
        std::unique_lock lock(race->mu);
        race->cv.wait(lock, [&] { return race->result.has_value() || race->cancelled; });
        // Both ready at one check: either may win.
        bool take_result = race->result.has_value() && (!race->cancelled || client_detail::race_coin_flip());
        if (take_result)
            return client_detail::masked_result(std::move(*race->result), known_secrets(request, api_key));
    }

    race->abandon.cancel();
    if (!self) {
        // Not owned by a shared pointer: the completion may not outlive this call, so wait for
        // it (a client that honours `abandon` ends at once).
        std::unique_lock lock(race->mu);
        race->cv.wait(lock, [&] { return race->result.has_value(); });
    }
    return call_fail(ProviderCallError::cancelled());
}

}  // namespace kestrune::provider

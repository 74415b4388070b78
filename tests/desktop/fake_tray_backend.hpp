// A tray backend that records the menu it is given instead of showing it: items with their ids,
// texts, enabled states and children, the icon spec, and a "main thread" of its own that runs
// posted work in order. Switches make it refuse work, drop work unrun or fail a menu update.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "desktop/tray/tray_backend.hpp"

namespace kestrune::desktop::tray_fakes {

// Keeps a tray menu in memory so that a test can inspect it. Each create call appends an Item to
// Record::items and answers its index, and that index is the TrayItem handle that submenu
// children, create_icon's menu and the set calls refer to. Posted functions take another path:
// post queues them and run executes them one by one on the main_ thread. The record's mu guards
// what the test sees, queue_mu_ guards the queue and stopping_, and no method holds both at once.
class FakeTrayBackend final : public TrayBackend {
public:
    struct Item {
        std::string kind;  // "item", "submenu", "separator"
        std::string id;
        std::string text;
        bool enabled = false;
        std::vector<TrayItem> children;
    };
    // What the test reads and steers; shared so it stays readable after the tray owns the backend.
    struct Record {
        // Not recursive: lines() and item() lock it themselves, so a caller that already holds it
        // must not call them.
        std::mutex mu;
        std::vector<Item> items;
        std::vector<TrayItem> menu;
        std::optional<TrayIconSpec> icon;
        TrayHandlers handlers;
        int discards = 0;
        int updates = 0;
        bool refuse_posts = false;
        bool drop_posts = false;
        // Only the answer main_loop_alive() gives; setting it to false does not stop run().
        bool main_loop_alive = true;
        // Fails the n-th set_text from now on (0: never).
        int fail_set_text_at = 0;
        bool fail_icon = false;

        // The top-level menu as "text[enabled]" lines, submenu children indented.
        std::vector<std::string> lines() {
            std::lock_guard lock(mu);
            std::vector<std::string> out;
            for (TrayItem i : menu) {
                const auto& it = items[i];
                if (it.kind == "separator") {
                    out.push_back("---");
                    continue;
                }
                out.push_back(it.id + " " + it.text + (it.enabled ? " [on]" : " [off]"));
                // Goes one level down: a submenu inside a submenu gets its own line, but its
                // children are not listed.
                for (TrayItem c : it.children)
                    out.push_back("  " + items[c].id + " " + items[c].text + (items[c].enabled ? " [on]" : " [off]"));
            }
            return out;
        }
        // The item created with `id`.
        Item item(const std::string& id) {
            // Answers a copy, so the caller can read it after the lock is gone. With duplicate ids
            // the earliest created wins; an unknown id gives an Item whose kind is empty.
            std::lock_guard lock(mu);
            for (const auto& it : items)
                if (it.id == id) return it;
            return {};
        }
    };

    explicit FakeTrayBackend(std::shared_ptr<Record> record) : record_(std::move(record)) {
        // Started in the body, when the queue, its mutex and stopping_ are already constructed,
        // because run() uses them at once.
        main_ = std::thread([this] { run(); });
    }
    ~FakeTrayBackend() override {
        {
            std::lock_guard lock(queue_mu_);
            stopping_ = true;
        }
        // The notification wakes run() if it is waiting on an empty queue. The join then waits
        // until the work still queued has run, so the destructor must be called from a thread
        // other than main_.
        queue_cv_.notify_all();
        main_.join();
    }

    core::Result<TrayItem> create_item(const std::string& id, const std::string& text, bool enabled) override {
        return add(Item{"item", id, text, enabled, {}});
    }
    core::Result<TrayItem> create_submenu(const std::string& id, const std::string& text, bool enabled,
                                          const std::vector<TrayItem>& children) override {
        return add(Item{"submenu", id, text, enabled, children});
    }
    core::Result<TrayItem> create_separator() override { return add(Item{"separator", "", "", false, {}}); }
    core::Status set_text(TrayItem item, const std::string& text) override {
        std::lock_guard lock(record_->mu);
        // Counts down before the index is checked, so a call with an unknown item counts too. Set
        // to 3, two calls pass, the third fails and leaves 0, and later calls work again.
        if (record_->fail_set_text_at > 0 && --record_->fail_set_text_at == 0) return core::fail("menu item is gone");
        if (item >= record_->items.size()) return core::fail("unknown item");
        record_->items[item].text = text;
        ++record_->updates;
        return core::ok();
    }
    core::Status set_enabled(TrayItem item, bool enabled) override {
        std::lock_guard lock(record_->mu);
        if (item >= record_->items.size()) return core::fail("unknown item");
        record_->items[item].enabled = enabled;
        return core::ok();
    }
    core::Status create_icon(const TrayIconSpec& spec, const std::vector<TrayItem>& menu, TrayHandlers handlers) override {
        std::lock_guard lock(record_->mu);
        // Fails before anything is stored, so the icon, menu and handlers of an earlier call stay
        // as they were.
        if (record_->fail_icon) return core::fail("no system tray host");
        record_->icon = spec;
        record_->menu = menu;
        record_->handlers = std::move(handlers);
        return core::ok();
    }
    void discard() override {
        std::lock_guard lock(record_->mu);
        // Handles given out before are void from here: set calls on them answer "unknown item"
        // until new items reuse the indices, which start again at 0. The handlers are kept.
        record_->items.clear();
        record_->menu.clear();
        record_->icon.reset();
        ++record_->discards;
    }
    core::Status post(std::function<void()> fn) override {
        {
            std::lock_guard lock(record_->mu);
            if (record_->refuse_posts) return core::fail("the event loop is not running");
            if (record_->drop_posts) return core::ok();  // `fn` goes unrun
        }
        {
            std::lock_guard lock(queue_mu_);
            queue_.push_back(std::move(fn));
        }
        queue_cv_.notify_all();
        return core::ok();
    }
    bool main_loop_alive() const override {
        std::lock_guard lock(record_->mu);
        return record_->main_loop_alive;
    }

private:
    TrayItem add(Item item) {
        std::lock_guard lock(record_->mu);
        record_->items.push_back(std::move(item));
        // The index is taken under the same lock as the append, so two threads adding items cannot
        // get the same handle.
        return record_->items.size() - 1;
    }
    void run() {
        std::unique_lock lock(queue_mu_);
        while (true) {
            queue_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
            // Tests the queue and not stopping_: after a stop request the remaining functions
            // still run, and the thread ends once none are left.
            if (queue_.empty()) return;
            auto fn = std::move(queue_.front());
            queue_.pop_front();
            // Unlocked while fn runs, so that fn can post more work without deadlocking on
            // queue_mu_.
            lock.unlock();
            fn();
            lock.lock();
        }
    }

    std::shared_ptr<Record> record_;
    std::mutex queue_mu_;
    std::condition_variable queue_cv_;
    std::deque<std::function<void()>> queue_;
    bool stopping_ = false;
    std::thread main_;
};

}  // namespace kestrune::desktop::tray_fakes

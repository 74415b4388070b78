#include "platform/spawn_thread.hpp"

#include <pthread.h>
#include <signal.h>

#include <condition_variable>
#include <deque>
#include <exception>
#include <mutex>
#include <thread>

namespace kestrune::platform {

namespace {

struct SpawnJob {
    const std::function<void()>* work = nullptr;
    bool done = false;
    std::exception_ptr failure;
};

// Never destroyed: the thread runs until the process ends, after static destructors too.
struct SpawnThread {
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable finished;
    std::deque<SpawnJob*> jobs;
    std::thread::id id;

    SpawnThread() {
        // Started with every signal blocked, so no signal handler of the application ever runs on it
        // (nor, through a fork, in a child before its exec) and the children start from a known
        // mask.
        sigset_t all;
        sigset_t previous;
        sigfillset(&all);
        ::pthread_sigmask(SIG_SETMASK, &all, &previous);
        std::thread thread([this] { run(); });
        ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
        id = thread.get_id();
        thread.detach();
    }

    void run() {
        pthread_setname_np(pthread_self(), "kst-spawn");
        std::unique_lock lock(mutex);
        while (true) {
            wake.wait(lock, [&] { return !jobs.empty(); });
            SpawnJob* job = jobs.front();
            jobs.pop_front();
            lock.unlock();
            try {
                (*job->work)();
            } catch (...) {
                job->failure = std::current_exception();
            }
            lock.lock();
            job->done = true;
            finished.notify_all();
        }
    }
};

SpawnThread& spawn_thread() {
    static auto* thread = new SpawnThread;
    return *thread;
}

}  // namespace

void run_on_spawn_thread(const std::function<void()>& work) {
    SpawnThread& thread = spawn_thread();
    if (std::this_thread::get_id() == thread.id) {
        work();
        return;
    }
    SpawnJob job{&work, false, nullptr};
    {
        std::unique_lock lock(thread.mutex);
        thread.jobs.push_back(&job);
        thread.wake.notify_one();
        thread.finished.wait(lock, [&] { return job.done; });
    }
    if (job.failure) std::rethrow_exception(job.failure);
}

}  // namespace kestrune::platform

#include "speech/tensor/threads.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include "platform/process.h"

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace olvadin::speech::nn {

int usable_cores() { return platform::usable_cpus(); }

void set_default_threads(int threads) { omp_set_num_threads(std::max(1, threads)); }

void parallel_for(int64_t begin, int64_t end, int64_t grain, const std::function<void(int64_t, int64_t)>& fn) {
    if (end <= begin) return;
    const int64_t n = end - begin;
    const int64_t most = std::max<int64_t>(1, n / std::max<int64_t>(1, grain));
    const int threads = omp_in_parallel() ? 1 : static_cast<int>(std::min<int64_t>(omp_get_max_threads(), most));
    if (threads <= 1) {
        fn(begin, end);
        return;
    }
    std::exception_ptr error;
    std::mutex error_mutex;
#pragma omp parallel num_threads(threads)
    {
        const int64_t t = omp_get_thread_num(), count = omp_get_num_threads();
        const int64_t b = begin + n * t / count, e = begin + n * (t + 1) / count;
        try {
            if (b < e) fn(b, e);
        } catch (...) {
            std::lock_guard lock(error_mutex);
            if (!error) error = std::current_exception();
        }
    }
    if (error) std::rethrow_exception(error);
}

ThreadScope::ThreadScope(int threads) {
    saved_ = omp_get_max_threads();
    omp_set_num_threads(std::max(1, threads));
}

ThreadScope::~ThreadScope() { omp_set_num_threads(saved_); }

namespace {

thread_local Team* current_team = nullptr;

void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    _mm_pause();
#endif
}

// How long a waiting thread spins before it sleeps: longer than the usual gap between two
// operations of a step (a few microseconds of serial work), short enough that a sleep after it
// costs little against the 5-15 ms of a step. Spinning is all user time on the waiting core;
// sleeping and waking are two system calls.
constexpr auto kSpin = std::chrono::microseconds(100);

// Spins until done() or kSpin has passed; true when done() came true. The clock is read every
// 64 pauses only: a pause is some tens of cycles, the clock more.
template <class Done>
bool spin_until(Done done) {
    const auto until = std::chrono::steady_clock::now() + kSpin;
    for (int spins = 1;; ++spins) {
        if (done()) return true;
        cpu_relax();
        if (spins % 64 == 0 && std::chrono::steady_clock::now() > until) return done();
    }
}

}  // namespace

Team::Team(int size) {
    for (int i = 1; i < size; ++i) helpers_.emplace_back([this, i] { work(i); });
}

Team::~Team() {
    stop_.store(true);
    post();
    for (std::thread& t : helpers_) t.join();
}

void Team::post() {
    generation_.fetch_add(1);
    if (sleeping_helpers_.load() != 0) {
        // Taking the lock orders this after a sleeper's check of the flag: it is either still
        // to check (and sees the new job) or already waiting (and is woken).
        std::lock_guard lock(sleep_mutex_);
        job_posted_.notify_all();
    }
}

void Team::wait_for_job(unsigned seen) {
    if (spin_until([&] { return generation_.load(std::memory_order_acquire) != seen; })) return;
    std::unique_lock lock(sleep_mutex_);
    sleeping_helpers_.fetch_add(1);
    job_posted_.wait(lock, [&] { return generation_.load() != seen; });
    sleeping_helpers_.fetch_sub(1);
}

void Team::wait_for_helpers() {
    if (spin_until([&] { return pending_.load(std::memory_order_acquire) == 0; })) return;
    std::unique_lock lock(sleep_mutex_);
    caller_sleeping_.store(true);
    helpers_done_.wait(lock, [&] { return pending_.load() == 0; });
    caller_sleeping_.store(false);
}

void Team::run_share(int member) {
    try {
        for (int j = member; j < count_; j += size()) (*job_)(j);
    } catch (...) {
        std::lock_guard lock(error_mutex_);
        if (!error_) error_ = std::current_exception();
    }
}

void Team::work(int member) {
    // Each helper does its share on its own; OpenMP inside the job would only compete.
    omp_set_num_threads(1);
    // Generations count from 0, and the first job may be posted before this thread starts.
    unsigned seen = 0;
    while (true) {
        wait_for_job(seen);
        seen = generation_.load(std::memory_order_acquire);
        if (stop_.load()) return;
        run_share(member);
        // The last helper to finish wakes the caller if it went to sleep; the caller cannot
        // return (and post again, or end the team) before this decrement.
        if (pending_.fetch_sub(1) == 1 && caller_sleeping_.load()) {
            std::lock_guard lock(sleep_mutex_);
            helpers_done_.notify_one();
        }
    }
}

void Team::run(int count, const std::function<void(int)>& job) {
    std::unique_lock lock(busy_, std::try_to_lock);
    if (!lock.owns_lock() || helpers_.empty() || count <= 1) {
        for (int j = 0; j < count; ++j) job(j);
        return;
    }
    job_ = &job;
    count_ = count;
    error_ = nullptr;
    pending_.store(static_cast<int>(helpers_.size()), std::memory_order_relaxed);
    post();
    run_share(0);
    wait_for_helpers();
    if (error_) std::rethrow_exception(error_);
}

TeamScope::TeamScope(Team* team) : saved_(current_team) { current_team = team; }
TeamScope::~TeamScope() { current_team = saved_; }
Team* TeamScope::current() { return current_team; }

int team_size() { return current_team ? current_team->size() : 1; }

void run_shared(int count, const std::function<void(int)>& job) {
    if (Team* team = current_team) {
        team->run(count, job);
        return;
    }
    for (int j = 0; j < count; ++j) job(j);
}

}  // namespace olvadin::speech::nn

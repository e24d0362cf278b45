#include "speech/tensor/threads.h"

#include <omp.h>

#include <algorithm>
#include <chrono>
#include <thread>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace olvadin::speech::nn {

int all_cores() { return static_cast<int>(std::max(1u, std::thread::hardware_concurrency())); }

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

// How long a helper keeps spinning for the next job before it sleeps: longer than the gap
// between two operations of a step, shorter than anything a person would notice.
constexpr auto kSpin = std::chrono::microseconds(300);
// Pauses before a waiting thread starts offering its core to others with every check: on a
// machine whose cores are all busy (the user's other programs), the thread it waits for may not
// be running, and pure spinning would burn the time slice that thread needs (a step was 60
// times slower with two other busy processes on two cores).
constexpr int kPausesBeforeYield = 256;

// One wait of a spinning loop: a pause while the wait is short, then a yield.
void wait_a_little(int& spins) {
    if (spins < kPausesBeforeYield) {
        ++spins;
        cpu_relax();
    } else {
        std::this_thread::yield();
    }
}

}  // namespace

Team::Team(int size) {
    for (int i = 1; i < size; ++i) helpers_.emplace_back([this, i] { work(i); });
}

Team::~Team() {
    stop_.store(true);
    generation_.fetch_add(1);
    generation_.notify_all();
    for (std::thread& t : helpers_) t.join();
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
        const auto until = std::chrono::steady_clock::now() + kSpin;
        int spins = 0;
        int pauses = 0;
        while (generation_.load(std::memory_order_acquire) == seen) {
            wait_a_little(pauses);
            if (++spins % 64 == 0 && hot_->load(std::memory_order_relaxed) == 0 &&
                std::chrono::steady_clock::now() > until) {
                generation_.wait(seen);
                break;
            }
        }
        seen = generation_.load(std::memory_order_acquire);
        if (stop_.load()) return;
        run_share(member);
        pending_.fetch_sub(1, std::memory_order_acq_rel);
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
    generation_.fetch_add(1, std::memory_order_acq_rel);
    generation_.notify_all();
    run_share(0);
    int pauses = 0;
    while (pending_.load(std::memory_order_acquire) != 0) wait_a_little(pauses);
    if (error_) std::rethrow_exception(error_);
}

std::shared_ptr<void> Team::keep_hot() {
    hot_->fetch_add(1);
    return std::shared_ptr<void>(nullptr, [hot = hot_](void*) { hot->fetch_sub(1); });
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

// Where the network's threads come from. The encoder's loops and oneDNN's products draw on the
// one OpenMP pool; a decoder step's small pieces go to the network's team instead, whose
// threads spin briefly between the pieces of a step and sleep through longer gaps.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace olvadin::speech::nn {

// CPUs this process may use (platform::usable_cpus): its affinity and CPU quota, not the
// machine's cores. The network's default thread count.
int usable_cores();

// Makes `threads` the calling thread's OpenMP count, for the parallel loops and products that
// run outside a ThreadScope; called where the engine starts.
void set_default_threads(int threads);

// Runs fn(b, e) over [begin, end) split into ranges of at least `grain` over the calling
// thread's OpenMP threads (see ThreadScope); on this thread alone inside a parallel region or
// when there is too little work. The first exception is rethrown here.
void parallel_for(int64_t begin, int64_t end, int64_t grain, const std::function<void(int64_t, int64_t)>& fn);

// Sets the OpenMP threads of the calling thread while it lives. OpenMP's count is a per-thread
// setting, so other threads (say, the voice filter) are unaffected, and switching costs nothing.
class ThreadScope {
public:
    explicit ThreadScope(int threads);
    ~ThreadScope();
    ThreadScope(const ThreadScope&) = delete;
    ThreadScope& operator=(const ThreadScope&) = delete;

private:
    int saved_ = 1;
};

// The caller plus helper threads sharing one job at a time: a decoder step is a few hundred
// small operations, where waking OpenMP's pool for each costs more than it saves. A waiting
// thread (a helper between jobs, the caller for the helpers' shares) spins on its flag for a
// short while, which covers the gaps inside a step, and then sleeps on a condition variable:
// an idle team costs nothing, and on a machine whose cores are all busy a waiting thread
// gives its core to the thread it waits for instead of burning the time slice.
class Team {
public:
    explicit Team(int size);  // size - 1 helper threads
    ~Team();
    Team(const Team&) = delete;
    Team& operator=(const Team&) = delete;

    int size() const { return static_cast<int>(helpers_.size()) + 1; }
    // Runs job(0) .. job(count - 1), spread over the caller and the helpers, and returns when
    // all are done; the first exception is rethrown here. A call made while the team is busy
    // (another thread's step) runs its jobs on the caller alone.
    void run(int count, const std::function<void(int)>& job);

private:
    void work(int member);
    void run_share(int member);
    void post();
    void wait_for_job(unsigned seen);
    void wait_for_helpers();

    std::vector<std::thread> helpers_;
    std::mutex busy_;
    // Sequentially consistent throughout: a sleeper announces itself and then reads the flag,
    // the other side changes the flag and then looks for sleepers, so one of them sees the
    // other and no wake-up is lost.
    std::atomic<unsigned> generation_{0};
    std::atomic<int> pending_{0};
    std::atomic<bool> stop_{false};
    std::atomic<int> sleeping_helpers_{0};
    std::atomic<bool> caller_sleeping_{false};
    std::mutex sleep_mutex_;
    std::condition_variable job_posted_;
    std::condition_variable helpers_done_;
    const std::function<void(int)>* job_ = nullptr;
    int count_ = 0;
    std::mutex error_mutex_;
    std::exception_ptr error_;
};

// The team that the calling thread's network operations may use while this lives (none: they
// run on the calling thread).
class TeamScope {
public:
    explicit TeamScope(Team* team);
    ~TeamScope();
    TeamScope(const TeamScope&) = delete;
    TeamScope& operator=(const TeamScope&) = delete;
    static Team* current();

private:
    Team* saved_;
};

// Threads of the current team (1 without one).
int team_size();

// job(0) .. job(count - 1) on the current team, or one after another on this thread.
void run_shared(int count, const std::function<void(int)>& job);

}  // namespace olvadin::speech::nn

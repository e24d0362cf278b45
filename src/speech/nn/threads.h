// Where the network's threads come from. Every parallel kernel the network calls (LibTorch's
// loops, oneDNN, BLAS) draws on the one OpenMP pool; the BLAS library's own threads would
// compete with it for the same cores.
#pragma once

#include <atomic>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace olvadin::speech::nn {

// Cores of this machine (at least 1).
int all_cores();

// Makes BLAS run on its caller's thread, so its products parallelise only where the network
// splits the work over OpenMP. Harmless when the BLAS library has no thread setting.
void keep_blas_on_caller_thread();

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
// small operations, where waking OpenMP's pool for each costs more than it saves. Helpers wait
// for the next job spinning for a short while, then asleep, so an idle team costs nothing.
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

    std::vector<std::thread> helpers_;
    std::mutex busy_;
    std::atomic<unsigned> generation_{0};
    std::atomic<int> pending_{0};
    std::atomic<bool> stop_{false};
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

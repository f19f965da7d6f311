#pragma once

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace bench {

// CPU seconds (user + system) used by this process so far.
inline double cpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// User and system CPU seconds separately.
inline double userSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec) + double(u.ru_utime.tv_usec) / 1e6;
}

// The median of some runs and their range, for figures that say how much they vary.
struct Spread {
    double median = 0, low = 0, high = 0;
};
inline Spread spreadOf(std::vector<double> v)
{
    Spread s;
    if (v.empty())
        return s;
    std::sort(v.begin(), v.end());
    s.median = v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
    s.low = v.front();
    s.high = v.back();
    return s;
}

inline double wallSeconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
}

// Resident set size in bytes.
inline long long residentBytes()
{
    std::ifstream f("/proc/self/statm");
    long long pages = 0, resident = 0;
    f >> pages >> resident;
    return resident * 4096;
}

// Context switches of all this process's threads so far: each is a thread
// going to sleep or being woken, the main cost of handing data between threads.
inline long long contextSwitches()
{
    long long total = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream f(task.path() / "status");
        std::string line;
        while (std::getline(f, line))
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                total += std::stoll(line.substr(line.find(':') + 1));
    }
    return total;
}

// Runs a program, its output to `output` (/dev/null when empty), and returns
// its own peak resident memory in kB and its exit status. posix_spawn, not
// fork: a forked child starts out counting its parent's memory as its own.
inline long peakMemoryKb(const std::vector<std::string>& command, int* exitStatus = nullptr,
                         const std::string& output = {})
{
    std::vector<std::string> args = command;
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, output.empty() ? "/dev/null" : output.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    const int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0)
        return -1;
    int status = 0;
    rusage use{};
    wait4(pid, &status, 0, &use);
    if (exitStatus)
        *exitStatus = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return use.ru_maxrss;
}

// A fixed load in a child process, run beside a measurement: 146 short
// sleeps a second (the line's frame rate) with a few system calls each. Its
// CPU use per window shows how dear waking up and system calls are on this
// machine at the time, which on a shared virtual machine changes by a factor
// of two or more from minute to minute.
class ReferenceLoad {
public:
    void start(int windows, int windowMs)
    {
        int fds[2];
        if (pipe(fds) != 0)
            return;
        m_windows = windows;
        m_child = fork();
        if (m_child == 0) {
            ::close(fds[0]);
            for (int w = 0; w < windows; ++w) {
                const double c0 = cpuSeconds(), t0 = wallSeconds();
                while (wallSeconds() - t0 < windowMs / 1000.0) {
                    poll(nullptr, 0, 7);
                    for (int i = 0; i < 5; ++i)
                        (void)getppid();
                }
                const double percent = 100 * (cpuSeconds() - c0) / (wallSeconds() - t0);
                if (write(fds[1], &percent, sizeof percent) != sizeof percent)
                    break;
            }
            _exit(0);
        }
        ::close(fds[1]);
        m_fd = fds[0];
    }
    // CPU % of one core per window.
    std::vector<double> finish()
    {
        std::vector<double> out;
        double v;
        while (m_fd >= 0 && int(out.size()) < m_windows && read(m_fd, &v, sizeof v) == sizeof v)
            out.push_back(v);
        if (m_fd >= 0)
            ::close(m_fd);
        if (m_child > 0)
            waitpid(m_child, nullptr, 0);
        m_fd = -1;
        m_child = -1;
        return out;
    }

private:
    pid_t m_child = -1;
    int m_fd = -1;
    int m_windows = 0;
};

} // namespace bench

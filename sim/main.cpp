// ambrel-sim: the filling machine on a pseudo-terminal, for trying the logger
// without hardware and as the peer of the end-to-end tests.
#include "SimModel.h"

#include <cerrno>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <random>
#include <string>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

struct Options {
    std::string link;
    double rate = 10;  // frames per second; 0 = as fast as the reader takes them
    long long frames = -1;
    bool split = false;
    double noise = 0;
    long long longLine = 0;
    long long hangupAfter = -1;
    long long hangupMidFill = -1; // the adapter pulled out while this container fills
    long long outage = -1;        // ... and back after this many frame periods, the machine going on
    long long endMidFill = -1;    // the machine gone for good while this container fills
    long long firstContainer = 1;
    std::string script;
    std::string logKeys;
    std::string logFrames;
    long long timedStepMs = sim::SimModel::TimedStepMs;
    int selfCheck = 1;
    unsigned seed = 1;
    double speed = 1;         // machine time per frame, in frame periods
    long long cycle = 0;      // fills the line runs by itself
    double abortChance = 0.05;
    double manualChance = 0;
    double drift = 0;
    long long driftFrom = 0;
    std::string logFills;
};

void usage()
{
    std::fprintf(stderr,
                 "usage: ambrel-sim [--link PATH] [--rate HZ|max] [--frames N] [--split] [--noise P]\n"
                 "                  [--long-line N] [--hangup-after N] [--script FILE] [--log-keys FILE]\n"
                 "                  [--log-frames FILE] [--timed-step-ms N] [--self-check CODE] [--seed N]\n"
                 "                  [--speed X] [--cycle FILLS] [--abort-chance P] [--log-fills FILE]\n"
                 "                  [--manual-chance P] [--drift G [--drift-from FILL]] [--first-container "
                 "N] [--hangup-mid-fill "
                 "N --outage "
                 "FRAMES] [--end-mid-fill N]\n");
}

bool parse(int argc, char** argv, Options& o)
{
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
        const char* v = nullptr;
        if (a == "--split") {
            o.split = true;
        } else if (a == "--link" && (v = value())) {
            o.link = v;
        } else if (a == "--rate" && (v = value())) {
            o.rate = std::string(v) == "max" ? 0 : std::atof(v);
        } else if (a == "--frames" && (v = value())) {
            o.frames = std::atoll(v);
        } else if (a == "--noise" && (v = value())) {
            o.noise = std::atof(v);
        } else if (a == "--long-line" && (v = value())) {
            o.longLine = std::atoll(v);
        } else if (a == "--hangup-after" && (v = value())) {
            o.hangupAfter = std::atoll(v);
        } else if (a == "--hangup-mid-fill" && (v = value())) {
            o.hangupMidFill = std::atoll(v);
        } else if (a == "--outage" && (v = value())) {
            o.outage = std::atoll(v);
        } else if (a == "--end-mid-fill" && (v = value())) {
            o.endMidFill = std::atoll(v);
        } else if (a == "--first-container" && (v = value())) {
            o.firstContainer = std::atoll(v);
        } else if (a == "--script" && (v = value())) {
            o.script = v;
        } else if (a == "--log-keys" && (v = value())) {
            o.logKeys = v;
        } else if (a == "--log-frames" && (v = value())) {
            o.logFrames = v;
        } else if (a == "--timed-step-ms" && (v = value())) {
            o.timedStepMs = std::atoll(v);
        } else if (a == "--self-check" && (v = value())) {
            o.selfCheck = std::atoi(v);
        } else if (a == "--speed" && (v = value())) {
            o.speed = std::atof(v);
        } else if (a == "--cycle" && (v = value())) {
            o.cycle = std::atoll(v);
        } else if (a == "--abort-chance" && (v = value())) {
            o.abortChance = std::atof(v);
        } else if (a == "--drift" && (v = value())) {
            o.drift = std::atof(v);
        } else if (a == "--drift-from" && (v = value())) {
            o.driftFrom = std::atoll(v);
        } else if (a == "--manual-chance" && (v = value())) {
            o.manualChance = std::atof(v);
        } else if (a == "--log-fills" && (v = value())) {
            o.logFills = v;
        } else if (a == "--seed" && (v = value())) {
            o.seed = unsigned(std::strtoul(v, nullptr, 10));
        } else {
            return false;
        }
    }
    return true;
}

// What the machine really filled, once each fill has settled.
void logTruths(FILE* fillLog, sim::SimModel& model)
{
    for (const sim::SimModel::FillTruth& t : model.takeTruths()) {
        if (!fillLog)
            continue;
        std::fprintf(fillLog, "%lld,%d,%lld,%s\n", static_cast<long long>(t.container), t.target,
                     static_cast<long long>(t.settled),
                     t.manual    ? "stopped by operator"
                     : t.aborted ? "aborted"
                                 : "reached limit");
        std::fflush(fillLog);
    }
}

int64_t nowMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

// Writes all of data, waiting for the reader as needed. False when the reader has gone.
bool writeAll(int fd, const char* data, size_t size)
{
    while (size > 0 && !g_stop) {
        const ssize_t n = ::write(fd, data, size);
        if (n > 0) {
            data += n;
            size -= size_t(n);
            continue;
        }
        if (n < 0 && errno != EAGAIN && errno != EINTR)
            return false;
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, 50);
        if (p.revents & POLLHUP)
            return false;
    }
    return size == 0;
}

// Whether the logger has the port open: a pty master reports a hang-up while no one holds the slave.
bool readerPresent(int master)
{
    pollfd p{master, POLLOUT, 0};
    ::poll(&p, 1, 0);
    return !(p.revents & POLLHUP);
}

// A pseudo-terminal for the machine's end of the line, its name printed and
// linked from `link`; -1 on failure.
int openLine(const std::string& link)
{
    int master = -1, slave = -1;
    termios raw{};
    cfmakeraw(&raw);
    cfsetispeed(&raw, B115200);
    cfsetospeed(&raw, B115200);
    char name[256] = {};
    if (openpty(&master, &slave, name, &raw, nullptr) != 0) {
        std::perror("openpty");
        return -1;
    }
    // Close our hold on the slave, so that the master tells when the logger has it open.
    ::close(slave);
    ::fcntl(master, F_SETFL, ::fcntl(master, F_GETFL) | O_NONBLOCK);

    std::printf("%s\n", name);
    std::fflush(stdout);
    if (!link.empty()) {
        ::unlink(link.c_str());
        if (::symlink(name, link.c_str()) != 0) {
            std::perror("symlink");
            ::close(master);
            return -1;
        }
    }
    return master;
}

// Whether the machine is half way into filling `container`: the moment to pull the adapter.
bool midFill(const sim::SimModel& model, long long container)
{
    const sim::SimModel::State& s = model.state();
    return s.containerNumber == container && s.fillStatus == 2 && s.weight - s.tare >= 300;
}

struct ScriptLine {
    int64_t delayMs;
    std::string text;
};

std::vector<ScriptLine> loadScript(const std::string& path)
{
    std::vector<ScriptLine> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        ScriptLine s{0, line};
        // "@ms text": wait ms before sending text.
        if (line.size() > 1 && line[0] == '@') {
            const size_t space = line.find(' ');
            s.delayMs = std::atoll(line.substr(1, space).c_str());
            s.text = space == std::string::npos ? std::string() : line.substr(space + 1);
        }
        lines.push_back(s);
    }
    return lines;
}

} // namespace

int main(int argc, char** argv)
{
    Options opt;
    if (!parse(argc, argv, opt)) {
        usage();
        return 2;
    }
    std::signal(SIGINT, onSignal);
    std::signal(SIGTERM, onSignal);
    std::signal(SIGPIPE, SIG_IGN);

    int master = openLine(opt.link);
    if (master < 0)
        return 1;

    FILE* keyLog = opt.logKeys.empty() ? nullptr : std::fopen(opt.logKeys.c_str(), "a");
    FILE* frameLog = opt.logFrames.empty() ? nullptr : std::fopen(opt.logFrames.c_str(), "a");
    FILE* fillLog = opt.logFills.empty() ? nullptr : std::fopen(opt.logFills.c_str(), "a");
    std::vector<ScriptLine> script = opt.script.empty() ? std::vector<ScriptLine>{} : loadScript(opt.script);
    size_t scriptAt = 0;

    sim::SimModel model(opt.selfCheck, opt.seed);
    model.state().containerNumber = opt.firstContainer;
    model.setTimedStepMs(opt.timedStepMs);
    model.runCycle(opt.cycle, opt.abortChance, opt.manualChance);
    model.setDrift(opt.drift, opt.driftFrom);
    // The machine's time moves on by a fixed step with every frame it sends
    // (a period of the line's 145.8 frames a second at --rate max), never by
    // the clock: whatever the reader's or the computer's pace, every state the
    // machine passes through is on the line.
    const double stepMs = (opt.rate > 0 ? 1000.0 / opt.rate : 1000.0 / 145.8) * opt.speed;
    double machineMs = 0;  // the machine's time not yet handed to the model
    std::mt19937 rng(opt.seed);
    std::uniform_real_distribution<double> chance(0, 1);
    // Kept fractional, so that a rate such as the line's 145.8 frames/s holds on average.
    const double periodMs = opt.rate > 0 ? 1000.0 / opt.rate : 0;
    double nextFrame = double(nowMs());
    long long sent = 0;
    bool longLineSent = opt.longLine <= 0;
    bool finished = false;  // all frames sent: stay on the line, reading keys, until stopped

    while (!g_stop) {
        const bool present = readerPresent(master);
        // Command bytes from the logger.
        char buf[64];
        for (;;) {
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i) {
                if (keyLog) {
                    std::fprintf(keyLog, "%lld %c\n", static_cast<long long>(nowMs()), buf[i]);
                    std::fflush(keyLog);
                }
                model.key(buf[i]);
            }
        }

        const int64_t now = nowMs();
        model.setListened(present);

        if (!present) {
            // Nobody listens: like a real line, frames go nowhere.
            nextFrame = double(now);
            pollfd p{master, POLLIN, 0};
            ::poll(&p, 1, 20);
            if (p.revents & POLLHUP)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        if (finished || (periodMs > 0 && double(now) < nextFrame)) {
            pollfd p{master, POLLIN, 0};
            ::poll(&p, 1, finished ? 20 : int(std::min(std::ceil(nextFrame - double(now)), 20.0)));
            continue;
        }
        nextFrame += periodMs;
        if (periodMs > 0 && nextFrame < double(now - 1000))
            nextFrame = double(now);  // do not catch up after a stall

        if (!longLineSent) {
            longLineSent = true;
            std::string junk(size_t(opt.longLine), 'A');
            junk += "\r\n";
            if (!writeAll(master, junk.data(), junk.size()))
                continue;
        }

        std::string line;
        if (!script.empty()) {
            if (scriptAt >= script.size()) {
                finished = true;
                continue;
            }
            const ScriptLine& s = script[scriptAt++];
            if (s.delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
            line = s.text;
        } else if (opt.noise > 0 && chance(rng) < opt.noise) {
            static const char* const garbage[] = {"#1,2,3", "1,2,3$", "~~~~~~", "#$ ", "$#"};
            line = garbage[rng() % 5];
        } else {
            machineMs += stepMs;
            const int64_t step = int64_t(machineMs);
            machineMs -= double(step);
            model.advance(step);
            logTruths(fillLog, model);
            line = model.frame();
            ++sent;
        }
        line += "\r\n";

        bool ok;
        if (opt.split) {
            // Three pieces with gaps longer than the reader's 1 ms time-out.
            const size_t a = line.size() / 3, b = 2 * line.size() / 3;
            ok = writeAll(master, line.data(), a);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            ok = ok && writeAll(master, line.data() + a, b - a);
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            ok = ok && writeAll(master, line.data() + b, line.size() - b);
        } else {
            ok = writeAll(master, line.data(), line.size());
        }
        if (ok && frameLog) {
            // Every line that reached the line, as sent, without its CR LF.
            std::fwrite(line.data(), 1, line.size() - 2, frameLog);
            std::fputc('\n', frameLog);
            std::fflush(frameLog);
        }

        if (opt.hangupMidFill >= 0 && midFill(model, opt.hangupMidFill)) {
            // Pulled out, and plugged in again: meanwhile the machine goes on
            // filling, unheard; then it is back under the same name.
            opt.hangupMidFill = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::close(master);
            if (!opt.link.empty())
                ::unlink(opt.link.c_str());
            for (long long k = 0; k < std::max(0LL, opt.outage); ++k) {
                machineMs += stepMs;
                const int64_t step = int64_t(machineMs);
                machineMs -= double(step);
                model.advance(step);
                logTruths(fillLog, model);
            }
            master = openLine(opt.link);
            if (master < 0)
                return 1;
            continue;
        }
        if ((opt.hangupAfter >= 0 && sent >= opt.hangupAfter) ||
            (opt.endMidFill >= 0 && midFill(model, opt.endMidFill))) {
            // The adapter is pulled out once the reader has had time for the
            // last frame: a pty drops what its reader has not taken at hang-up.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::close(master);
            master = -1;
            break;
        }
        if (opt.frames >= 0 && sent >= opt.frames)
            finished = true;
    }

    if (!opt.link.empty())
        ::unlink(opt.link.c_str());
    if (keyLog)
        std::fclose(keyLog);
    if (frameLog)
        std::fclose(frameLog);
    if (master >= 0)
        ::close(master);
    return 0;
}

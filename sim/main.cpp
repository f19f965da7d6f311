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
#include <random>
#include <string>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

volatile std::sig_atomic_t g_stop = 0;
void onSignal(int) { g_stop = 1; }

struct Options {
    std::string link;
    double rate = 10; // frames per second; 0 = as fast as the reader takes them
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
    double speed = 1;    // machine time per frame, in frame periods
    long long cycle = 0; // fills the line runs by itself
    double abortChance = 0.05;
    double manualChance = 0;
    double drift = 0;
    long long driftFrom = 0;
    std::string logFills;
    std::string logStates;
    long long pauseEvery = 0;
    long long pauseMs = 0;
};

void usage()
{
    std::fprintf(stderr,
                 "usage: ambrel-sim [--link PATH] [--rate HZ|max] [--frames N] [--split] [--noise P]\n"
                 "                  [--long-line N] [--hangup-after N] [--script FILE] [--log-keys FILE]\n"
                 "                  [--log-frames FILE] [--timed-step-ms N] [--self-check CODE] [--seed N]\n"
                 "                  [--speed X] [--cycle FILLS] [--abort-chance P] [--log-fills FILE]\n"
                 "                  [--manual-chance P] [--drift G [--drift-from FILL]] [--log-states FILE]\n"
                 "                  [--pause-every FILLS --pause-ms MS] [--first-container "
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
        } else if (a == "--log-states" && (v = value())) {
            o.logStates = v;
        } else if (a == "--pause-every" && (v = value())) {
            o.pauseEvery = std::atoll(v);
        } else if (a == "--pause-ms" && (v = value())) {
            o.pauseMs = std::atoll(v);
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

// The line's state as a frame shows it, in the words of the logger's shift
// accounting, told by the machine itself: the truth the logger is checked by.
const char* lineState(const sim::SimModel::State& s)
{
    if (s.selfCheck != 0 || s.menuItem >= 2)
        return "menu";
    if ((s.autoFill || s.manualFill) && (s.fillStatus == 1 || s.fillStatus == 2) && !s.autoFillAborted)
        return "filling";
    return s.startState == 1 ? "ready" : "stopped";
}

int64_t wallMs()
{
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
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

// Whether a lock file of the device stands that we may not remove: one of
// another account, when we are not root.
bool lockedForUs(const std::string& device)
{
    if (::geteuid() == 0 || device.rfind("/dev/", 0) != 0)
        return false;
    std::string name = device.substr(5);
    for (char& c : name)
        if (c == '/')
            c = '_';
    for (const char* folder : {"/var/lock/LCK..", "/run/lock/LCK..", "/tmp/LCK.."}) {
        struct stat info {};
        if (::stat((folder + name).c_str(), &info) == 0 && info.st_uid != ::geteuid())
            return true;
    }
    return false;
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
    // A pseudo-terminal whose serial-port lock another account's ended
    // program left behind cannot be opened by the logger (the lock folder is
    // sticky): such ones are held open while another is taken, then let go.
    std::vector<int> passedOver;
    for (;;) {
        if (openpty(&master, &slave, name, &raw, nullptr) != 0) {
            std::perror("openpty");
            for (int fd : passedOver)
                ::close(fd);
            return -1;
        }
        if (!lockedForUs(name) || passedOver.size() >= 64 * 2)
            break;
        passedOver.push_back(master);
        passedOver.push_back(slave);
    }
    for (int fd : passedOver)
        ::close(fd);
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

// One run of the machine on its pseudo-terminal, from the options.
class Machine {
public:
    explicit Machine(Options& opt)
        : m_opt(opt), m_model(opt.selfCheck, opt.seed),
          // The machine's time moves on by a fixed step with every frame it
          // sends (a period of the line's 145.8 frames a second at --rate
          // max), never by the clock: whatever the reader's or the
          // computer's pace, every state the machine passes through is on
          // the line.
          m_stepMs((opt.rate > 0 ? 1000.0 / opt.rate : 1000.0 / 145.8) * opt.speed),
          // Kept fractional, so that a rate such as the line's 145.8 frames/s holds on average.
          m_periodMs(opt.rate > 0 ? 1000.0 / opt.rate : 0), m_rng(opt.seed), m_longLineSent(opt.longLine <= 0)
    {
        m_keyLog = opt.logKeys.empty() ? nullptr : std::fopen(opt.logKeys.c_str(), "a");
        m_frameLog = opt.logFrames.empty() ? nullptr : std::fopen(opt.logFrames.c_str(), "a");
        m_fillLog = opt.logFills.empty() ? nullptr : std::fopen(opt.logFills.c_str(), "a");
        m_stateLog = opt.logStates.empty() ? nullptr : std::fopen(opt.logStates.c_str(), "a");
        if (!opt.script.empty())
            m_script = loadScript(opt.script);
        m_model.state().containerNumber = opt.firstContainer;
        m_model.setTimedStepMs(opt.timedStepMs);
        m_model.runCycle(opt.cycle, opt.abortChance, opt.manualChance);
        m_model.setDrift(opt.drift, opt.driftFrom);
        m_model.setPauses(opt.pauseEvery, opt.pauseMs);
    }
    ~Machine()
    {
        if (!m_opt.link.empty())
            ::unlink(m_opt.link.c_str());
        if (!m_lastState.empty())
            logState("no frames");
        for (FILE* f : {m_keyLog, m_frameLog, m_fillLog, m_stateLog})
            if (f)
                std::fclose(f);
        if (m_master >= 0)
            ::close(m_master);
    }

    int run()
    {
        m_master = openLine(m_opt.link);
        if (m_master < 0)
            return 1;
        m_nextFrame = double(nowMs());
        while (!g_stop) {
            const bool present = readerPresent(m_master);
            readKeys();
            m_model.setListened(present);
            if (!present) {
                // Nobody listens: like a real line, frames go nowhere.
                if (!m_lastState.empty())
                    logState("no frames");
                m_nextFrame = double(nowMs());
                pollfd p{m_master, POLLIN, 0};
                ::poll(&p, 1, 20);
                if (p.revents & POLLHUP)
                    std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            if (!frameDue())
                continue;
            std::string line;
            if (!m_longLineSent) {
                m_longLineSent = true;
                line.assign(size_t(m_opt.longLine), 'A');
                line += "\r\n";
                if (!writeAll(m_master, line.data(), line.size()))
                    continue;
            }
            if (!nextLine(line))
                continue;
            line += "\r\n";
            const bool sent = send(line);
            if (sent && m_frameLog) {
                // Every line that reached the line, as sent, without its CR LF.
                std::fwrite(line.data(), 1, line.size() - 2, m_frameLog);
                std::fputc('\n', m_frameLog);
                std::fflush(m_frameLog);
            }
            if (sent && m_frameSent) {
                const char* state = lineState(m_model.state());
                logState(state, std::string(state) == "filling" ? m_model.state().containerNumber : 0);
            }
            m_frameSent = false;
            if (!afterFrame())
                return m_master < 0 && !m_ended ? 1 : 0;
        }
        return 0;
    }

private:
    // "<ms since the epoch> <state>" whenever the line's state changes: a
    // frame sent that shows another state, or the line gone. A fill names
    // its container ("filling 8"), so that one heard again after an outage
    // is known for the same fill.
    void logState(const char* state, long long container = 0)
    {
        std::string line = state;
        if (container > 0)
            line += ' ' + std::to_string(container);
        if (!m_stateLog || m_lastState == line)
            return;
        m_lastState = line;
        std::fprintf(m_stateLog, "%lld %s\n", static_cast<long long>(wallMs()), line.c_str());
        std::fflush(m_stateLog);
    }

    // Command bytes from the logger.
    void readKeys()
    {
        char buf[64];
        for (;;) {
            const ssize_t n = ::read(m_master, buf, sizeof buf);
            if (n <= 0)
                break;
            for (ssize_t i = 0; i < n; ++i) {
                if (m_keyLog) {
                    std::fprintf(m_keyLog, "%lld %c\n", static_cast<long long>(nowMs()), buf[i]);
                    std::fflush(m_keyLog);
                }
                m_model.key(buf[i]);
            }
        }
    }

    // Whether the next frame is due; waits a little, reading keys meanwhile, if not.
    bool frameDue()
    {
        const int64_t now = nowMs();
        if (m_finished || (m_periodMs > 0 && double(now) < m_nextFrame)) {
            pollfd p{m_master, POLLIN, 0};
            ::poll(&p, 1, m_finished ? 20 : int(std::min(std::ceil(m_nextFrame - double(now)), 20.0)));
            return false;
        }
        m_nextFrame += m_periodMs;
        if (m_periodMs > 0 && m_nextFrame < double(now - 1000))
            m_nextFrame = double(now); // do not catch up after a stall
        return true;
    }

    void advance()
    {
        m_machineMs += m_stepMs;
        const int64_t step = int64_t(m_machineMs);
        m_machineMs -= double(step);
        m_model.advance(step);
        logTruths(m_fillLog, m_model);
    }

    // The next line to send: the script's, noise, or the machine's frame;
    // false once the script has ended.
    bool nextLine(std::string& line)
    {
        if (!m_script.empty()) {
            if (m_scriptAt >= m_script.size()) {
                m_finished = true;
                return false;
            }
            const ScriptLine& s = m_script[m_scriptAt++];
            if (s.delayMs > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(s.delayMs));
            line = s.text;
        } else if (m_opt.noise > 0 && m_chance(m_rng) < m_opt.noise) {
            static const char* const garbage[] = {"#1,2,3", "1,2,3$", "~~~~~~", "#$ ", "$#"};
            line = garbage[m_rng() % 5];
        } else {
            advance();
            line = m_model.frame();
            ++m_sent;
            m_frameSent = true;
        }
        return true;
    }

    bool send(const std::string& line)
    {
        if (!m_opt.split)
            return writeAll(m_master, line.data(), line.size());
        // Three pieces with gaps longer than the reader's 1 ms time-out.
        const size_t a = line.size() / 3, b = 2 * line.size() / 3;
        bool ok = writeAll(m_master, line.data(), a);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        ok = ok && writeAll(m_master, line.data() + a, b - a);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        return ok && writeAll(m_master, line.data() + b, line.size() - b);
    }

    // The adapter pulled out or the machine gone after this frame; false
    // when the run ends here.
    bool afterFrame()
    {
        if (m_opt.hangupMidFill >= 0 && midFill(m_model, m_opt.hangupMidFill)) {
            // Pulled out, and plugged in again: meanwhile the machine goes on
            // filling, unheard; then it is back under the same name.
            m_opt.hangupMidFill = -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::close(m_master);
            logState("no frames");
            if (!m_opt.link.empty())
                ::unlink(m_opt.link.c_str());
            for (long long k = 0; k < std::max(0LL, m_opt.outage); ++k)
                advance();
            m_master = openLine(m_opt.link);
            return m_master >= 0;
        }
        if ((m_opt.hangupAfter >= 0 && m_sent >= m_opt.hangupAfter) ||
            (m_opt.endMidFill >= 0 && midFill(m_model, m_opt.endMidFill))) {
            // The adapter is pulled out once the reader has had time for the
            // last frame: a pty drops what its reader has not taken at hang-up.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            ::close(m_master);
            logState("no frames");
            m_master = -1;
            m_ended = true;
            return false;
        }
        if (m_opt.frames >= 0 && m_sent >= m_opt.frames)
            m_finished = true; // stay on the line, reading keys, until stopped
        return true;
    }

    Options& m_opt;
    sim::SimModel m_model;
    const double m_stepMs;
    const double m_periodMs;
    std::mt19937 m_rng;
    std::uniform_real_distribution<double> m_chance{0, 1};
    FILE* m_keyLog = nullptr;
    FILE* m_frameLog = nullptr;
    FILE* m_fillLog = nullptr;
    FILE* m_stateLog = nullptr;
    std::string m_lastState;
    bool m_frameSent = false; // the line about to go out is the machine's frame
    std::vector<ScriptLine> m_script;
    size_t m_scriptAt = 0;
    int m_master = -1;
    double m_machineMs = 0; // the machine's time not yet handed to the model
    double m_nextFrame = 0;
    long long m_sent = 0;
    bool m_longLineSent;
    bool m_finished = false; // all frames sent
    bool m_ended = false;    // hung up for good
};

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
    Machine machine(opt);
    return machine.run();
}

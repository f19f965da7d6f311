/*
 * Records status frames to CSV files from the command line, with no window. runRecorder checks the
 * arguments, then joins the link, which reads the port, to RecorderHost, which the link calls for
 * settings and tells about rows, saves and frames. With --mqtt the host also passes frames and
 * fill records on to a publisher. Timers on the Qt event loop then open the port, redraw the live
 * line and watch the time limit. A signal or the limit leads to the same stop step, which drains
 * the port, closes the link, stops the publisher and sets the exit code.
 */
#include "Recorder.h"

#include "base/OutputFiles.h"
#include "base/TerminationSignals.h"
#include "link/LinkHost.h"
#include "link/ThreadSerial.h"
#include "log/LogRows.h"
#include "log/OutputFolder.h"
#include "publish/MqttPublisher.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QDeadlineTimer>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTimer>
#include <cstdio>
#include <unistd.h>

using namespace ambrel;

namespace {

// "90", "90s", "15m", "8h": milliseconds, or -1.
// Ten years: a recorder meant to run longer needs no limit at all.
constexpr qint64 MaxRecordMs = 10 * 36525LL * 24 * 3600 * 1000 / 100;

// Splits the text into a number and a unit and multiplies them: "15m" is 15 * 60000 = 900000.
// Empty text, a sign, a fraction or a capital unit such as "8H" does not match and gives -1. "0"
// gives 0, which runRecorder takes as no limit.
qint64 durationMs(const QString& text)
{
    static const QRegularExpression form(QStringLiteral("^([0-9]+)([smh]?)$"));
    const auto m = form.match(text.trimmed());
    if (!m.hasMatch())
        return -1;
    const QString unit = m.captured(2);
    // A number without a suffix counts as seconds, so "90" and "90s" are the same.
    const qint64 unitMs = unit == u"h" ? 3600000 : unit == u"m" ? 60000 : 1000;
    bool ok = false;
    const qint64 n = m.captured(1).toLongLong(&ok);
    // Dividing the maximum, rather than multiplying n first, keeps the product below from
    // overflowing. For hours the bound is 315576000000 / 3600000 = 87660. Digits too long for 64
    // bits leave ok false.
    if (!ok || n > MaxRecordMs / unitMs)
        return -1;
    return n * unitMs;
}

// What the link reports, as a line per event, or on a terminal as one live line.
class RecorderHost : public LinkHost {
public:
    RecorderHost(QString folder, int every, bool terminal)
        : m_folder(std::move(folder)), m_every(every), m_terminal(terminal)
    {
    }

    // Neither pointer is owned: both objects are locals of runRecorder, which sets link right
    // after building it. publisher stays null without --mqtt, and is null again once the publisher
    // has been stopped.
    TThreadSerial* link = nullptr;
    MqttPublisher* publisher = nullptr;
    QString brokerState;
    // frames counts every row logged; rowsHeld counts those logged since the last save that
    // succeeded, and moves into rowsWritten when one does.
    qint64 frames = 0;
    qint64 rowsWritten = 0;
    qint64 rowsHeld = 0;
    QString state = QStringLiteral("opening");
    QString file;

    void event(const QString& text)
    {
        // Wipes the live line first, so that the event does not land on top of its remains; the
        // live line is drawn again below the event.
        if (m_terminal)
            std::fprintf(stdout, "\r\033[K");
        std::fprintf(stdout, "%s %s\n", qPrintable(QDateTime::currentDateTime().toString(Qt::ISODate)),
                     qPrintable(text));
        if (m_terminal)
            live();
        // Output to a pipe or a file is buffered in blocks, so without the flush an event could
        // stay unseen for a long time.
        std::fflush(stdout);
    }
    // Rewrites one terminal line in place: carriage return, erase to the end of the line, and no
    // newline at the end. Called by a timer and after each event on a terminal.
    void live()
    {
        const qint64 waiting = link && link->SerialPort ? link->SerialPort->bytesWaiting() : 0;
        // The same words as the window's broker panel.
        const QString broker = publisher ? QStringLiteral(" | ") + publisher->describe() : QString();
        std::fprintf(stdout,
                     "\r\033[Kframes %lld | rows written %lld | file %s | link %s | bytes waiting %lld%s",
                     static_cast<long long>(frames), static_cast<long long>(rowsWritten),
                     file.isEmpty() ? "-" : qPrintable(QFileInfo(file).fileName()), qPrintable(state),
                     static_cast<long long>(waiting), qPrintable(broker));
        std::fflush(stdout);
    }

    void showLinkStatus(const QString& text) override
    {
        // Keeps what follows the first colon, so "Link: Polling" becomes "polling". Without a
        // colon indexOf gives -1, mid starts at 0 and the whole text is kept. A status equal to
        // the last one is not printed again.
        const QString s = text.mid(text.indexOf(u':') + 1).trimmed().toLower();
        if (s == state)
            return;
        state = s;
        event(QStringLiteral("link %1").arg(state));
    }
    // There is no screen to draw on, so the display callbacks do nothing. The answers that matter
    // are the fixed ones: logging and reconnecting are on, and pressing keys is off.
    void showFrameCode(const QString&) override {}
    bool showDetails() const override { return false; }
    void applyScreen(const ScreenView&) override {}
    void applyKeyButtons(const KeyButtons&) override {}
    bool loggingEnabled() const override { return true; }
    int autosaveThreshold() const override { return m_every; }
    QString outputPath() const override { return m_folder; }
    void logRowAdded() override
    {
        ++frames;
        ++rowsHeld;
    }
    void logSaveResult(const QString& error, int rowsWaiting) override
    {
        // A failed save leaves rowsHeld as it is. If a save fails at 100 rows and the next
        // succeeds after 100 more, rowsWritten grows by 200. The same error repeated is printed
        // once.
        if (!error.isEmpty()) {
            if (error != m_lastError)
                event(QStringLiteral("save failed, %1 rows waiting: %2").arg(rowsWaiting).arg(error));
            m_lastError = error;
            return;
        }
        // Forgetting the error after a success lets the same one be reported again if it comes
        // back later.
        m_lastError.clear();
        rowsWritten += rowsHeld;
        rowsHeld = 0;
        const QString name = link->logFileName();
        // The name is compared after each good save, so a new file is announced once, when rows
        // have first been written to it.
        if (name != file) {
            file = name;
            event(link->logFileNameWasTaken()
                      ? QStringLiteral("file started: %1 (%2 is another program's)")
                            .arg(file, outputFileName(m_folder, link->LogFileStamp, QStringLiteral(".csv")))
                      : QStringLiteral("file started: %1").arg(file));
        }
    }
    bool graphEnabled() const override { return false; }
    void addGraphPoint(double) override {}
    void frameDecoded(const DeviceStatus& status, qint64 timeMs) override
    {
        if (publisher)
            publisher->publishFrame(status, timeMs);
    }
    void fillCompleted(const FillRecord& record) override
    {
        if (publisher)
            publisher->publishFill(record);
    }
    void fillStopped(const FillRecord& record) override
    {
        if (publisher)
            publisher->fillStopped(record);
    }
    void brokerChanged()
    {
        const MqttPublisher::Snapshot snap = publisher->snapshot();
        // Every record that did not reach the queue file is said, once per change.
        if (snap.fillsHeld != m_held || snap.fillsLost != m_lost) {
            // One message at most per change, a loss before a record held. With the lost count
            // going from 2 to 5, the message says 3. A held count that falls but does not reach 0,
            // say from 3 to 1, is only remembered.
            if (snap.fillsLost > m_lost)
                event(QStringLiteral("fill records lost: %1 (memory holds %2 already; queue: %3)")
                          .arg(snap.fillsLost - m_lost)
                          .arg(MqttPublisher::HeldLimit)
                          .arg(snap.queueError));
            else if (snap.fillsHeld > m_held)
                event(QStringLiteral("fill record not queued, held in memory (%1 held): %2")
                          .arg(snap.fillsHeld)
                          .arg(snap.queueError));
            else if (snap.fillsHeld == 0)
                event(QStringLiteral("fill records held in memory are queued or delivered"));
            m_held = snap.fillsHeld;
            m_lost = snap.fillsLost;
        }
        // The signal also comes for changes other than the state, so an unchanged state is not
        // printed again.
        if (snap.state == brokerState)
            return;
        brokerState = snap.state;
        event(QStringLiteral("broker %1").arg(snap.state));
    }
    bool reconnectEnabled() const override { return true; }
    bool mayPressKeys() const override { return false; }

private:
    QString m_folder;
    int m_every;
    bool m_terminal;
    QString m_lastError;
    // The counts brokerChanged last saw; it reports differences from these.
    int m_held = 0;
    qint64 m_lost = 0;
};

} // namespace

int runRecorder(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("ambrel-logger"));
    QCoreApplication::setApplicationVersion(QStringLiteral(AMBREL_VERSION));
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Records the filling machine's status frames to CSV files, without a window. The port is opened\n"
        "again whenever it fails. SIGINT and SIGTERM save the rows held and end it (exit 0); a second\n"
        "signal ends it at once. Exit codes: 0 done, 2 bad arguments, 3 the port never opened."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption record(QStringLiteral("record"), QStringLiteral("Record without a window."));
    const QCommandLineOption port(
        QStringLiteral("port"),
        QStringLiteral("Serial port (a device path, a /dev/serial/by-id name, COMn)."),
        QStringLiteral("NAME"));
    const QCommandLineOption out(QStringLiteral("out"),
                                 QStringLiteral("Folder of the CSV files (default: the current one)."),
                                 QStringLiteral("FOLDER"), QDir::currentPath());
    const QCommandLineOption every(
        QStringLiteral("every"), QStringLiteral("Write the rows every N rows (default 100) and at the end."),
        QStringLiteral("N"), QStringLiteral("100"));
    const QCommandLineOption forTime(QStringLiteral("for"),
                                     QStringLiteral("Stop after this long: 90, 90s, 15m, 8h."),
                                     QStringLiteral("DURATION"));
    const QCommandLineOption mqtt(
        QStringLiteral("mqtt"),
        QStringLiteral("Publish status, frames and fill records to an MQTT broker:\n"
                       "mqtt://host[:port][/prefix], or mqtts://... for TLS."),
        QStringLiteral("URL"));
    const QCommandLineOption machine(QStringLiteral("machine"),
                                     QStringLiteral("The machine's ID in the topics (with --mqtt)."),
                                     QStringLiteral("ID"));
    const QCommandLineOption mqttUser(QStringLiteral("mqtt-user"), QStringLiteral("User name at the broker."),
                                      QStringLiteral("NAME"));
    const QCommandLineOption mqttPassword(
        QStringLiteral("mqtt-password-file"),
        QStringLiteral("File whose first line is the password (readable by its owner only)."),
        QStringLiteral("FILE"));
    const QCommandLineOption mqttCa(
        QStringLiteral("mqtt-ca"),
        QStringLiteral("Certificate authorities to check the broker by; implies TLS."),
        QStringLiteral("FILE"));
    const QCommandLineOption mqttRate(
        QStringLiteral("mqtt-frames-per-second"),
        QStringLiteral("Publish at most N frames a second (default 0: every frame)."), QStringLiteral("N"),
        QStringLiteral("0"));
    const QCommandLineOption mqttQueue(
        QStringLiteral("mqtt-queue-limit"),
        QStringLiteral("Fill records waiting for the broker, at most (default 100000)."), QStringLiteral("N"),
        QStringLiteral("100000"));
    const QCommandLineOption mqttFillRate(
        QStringLiteral("mqtt-fills-per-second"),
        QStringLiteral("Send fill records waiting after an outage at most N a second (default 200)."),
        QStringLiteral("N"), QStringLiteral("200"));
    parser.addOptions({record, port, out, every, forTime, mqtt, machine, mqttUser, mqttPassword, mqttCa,
                       mqttRate, mqttQueue, mqttFillRate});
    // parse is used instead of process, which would end the program itself with its own exit code
    // on a bad option. The price is that --help and --version have to be handled here. Both calls
    // below end the program, and they come before the checks, so that neither needs --port.
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "%s\n", qPrintable(parser.errorText()));
        return 2;
    }
    if (parser.isSet(QStringLiteral("help")))
        parser.showHelp(0);
    if (parser.isSet(QStringLiteral("version")))
        parser.showVersion();
    bool ok = false;
    const int n = parser.value(every).toInt(&ok);
    // 0 stands for no limit and -1 for a duration that could not be read, which the checks below
    // turn into a message.
    const qint64 limitMs = parser.isSet(forTime) ? durationMs(parser.value(forTime)) : 0;
    QString problem;
    // The first check that fails sets the message, so one problem is reported at a time.
    if (!parser.isSet(port) || parser.value(port).isEmpty())
        problem = QStringLiteral("--port NAME is needed");
    else if (!ok || n < 1 || n > 999999)
        problem = QStringLiteral("--every takes a number of rows from 1");
    else if (limitMs < 0)
        problem = QStringLiteral("--for takes a duration up to ten years: 90, 90s, 15m, 8h");
    else if (checkOutputFolder(parser.value(out)) != OutputFolderState::Ok)
        problem = QStringLiteral("the output folder %1 does not exist or cannot be written to")
                      .arg(parser.value(out));
    else if (!parser.positionalArguments().isEmpty())
        problem = QStringLiteral("unexpected: %1").arg(parser.positionalArguments().join(u' '));
    PublishSettings publish;
    if (problem.isEmpty() && parser.isSet(mqtt)) {
        bool rateOk = false, queueOk = false, fillRateOk = false;
        publish.enabled = true;
        publish.machine = parser.value(machine);
        publish.user = parser.value(mqttUser);
        publish.passwordFile = parser.value(mqttPassword);
        publish.caFile = parser.value(mqttCa);
        publish.framesPerSecond = parser.value(mqttRate).toInt(&rateOk);
        publish.queueLimit = parser.value(mqttQueue).toInt(&queueOk);
        publish.fillsPerSecond = parser.value(mqttFillRate).toInt(&fillRateOk);
        if (!parseBrokerUrl(parser.value(mqtt), publish, problem))
            problem = QStringLiteral("--mqtt: %1").arg(problem);
        else if (!parser.isSet(machine))
            problem = QStringLiteral("--mqtt needs --machine ID");
        else if (!rateOk || !queueOk || !fillRateOk)
            problem = QStringLiteral(
                "--mqtt-frames-per-second, --mqtt-queue-limit and --mqtt-fills-per-second take numbers");
        else if (!publish.caFile.isEmpty())
            publish.tls = true;
        if (problem.isEmpty())
            problem = publish.problem();
    } else if (problem.isEmpty()) {
        // These options mean nothing without a broker, so they are refused rather than silently
        // ignored.
        for (const auto* o : {&machine, &mqttUser, &mqttPassword, &mqttCa})
            if (parser.isSet(*o))
                problem = QStringLiteral("--%1 goes with --mqtt").arg(o->names().first());
    }
    if (!problem.isEmpty()) {
        std::fprintf(stderr, "ambrel-logger: %s\n(ambrel-logger --help lists the options)\n",
                     qPrintable(problem));
        return 2;
    }

    QString folder = parser.value(out);
    RecorderHost host(folder, n, ::isatty(STDOUT_FILENO));
    LogModel log;
    TThreadSerial link(host, log);
    // The link needs the host when it is built, so the host gets its pointer back only now. It
    // must be set before the port opens, since logSaveResult uses it unchecked.
    host.link = &link;
    std::unique_ptr<MqttPublisher> publisher;
    if (publish.enabled) {
        publisher = std::make_unique<MqttPublisher>(publish, folder);
        QString error;
        if (!publisher->start(error)) {
            std::fprintf(stderr, "ambrel-logger: cannot publish: %s\n", qPrintable(error));
            return 2;
        }
        // Has to be set before the connection below, because brokerChanged uses the pointer
        // without a check.
        host.publisher = publisher.get();
        host.event(QStringLiteral("publishing to %1:%2 as %3, fill queue %4")
                       .arg(publish.host)
                       .arg(publish.port)
                       .arg(publish.topic(QStringLiteral("...")))
                       .arg(publisher->queueFileName()));
        QObject::connect(publisher.get(), &MqttPublisher::stateChanged, [&] { host.brokerChanged(); });
    }
    const QString portName = parser.value(port);
    // Stays true once the port has opened, even if it fails later; it decides between exit codes 0
    // and 3.
    bool opened = false;
    QString lastError;

    // The adapter may not be there yet: tried once a second until it is.
    QTimer opener;
    opener.setInterval(int(TThreadSerial::ReconnectMs));
    auto tryOpen = [&] {
        QString error;
        if (!link.OpenPort(portName, error)) {
            // With a try every interval, an adapter that is missing for an hour gives one line
            // instead of thousands.
            if (error != lastError)
                host.event(QStringLiteral("cannot open %1: %2").arg(portName, error));
            lastError = error;
            return;
        }
        // Nothing starts this timer again, so after the first opening any reopening is up to the
        // link.
        opener.stop();
        opened = true;
        link.startPolling();
    };
    QObject::connect(&opener, &QTimer::timeout, tryOpen);

    bool stopping = false;
    auto stop = [&] {
        // The signal handler and the time limit can both get here; a second call must not start a
        // second wait timer.
        if (stopping)
            return;
        stopping = true;
        opener.stop();
        // Frames that reached the computer are logged before the port closes:
        // the link goes on stepping until nothing waits (5 s at the most).
        QElapsedTimer draining;
        draining.start();
        int quiet = 0;
        auto* wait = new QTimer(&app);
        // wait, draining and quiet are locals of stop, which returns before the first tick, so
        // they are captured by value; mutable lets quiet count from tick to tick. The rest is
        // captured by reference and belongs to runRecorder, which lasts until the event loop ends.
        QObject::connect(wait, &QTimer::timeout, [&, wait, draining, quiet]() mutable {
            if (link.Connected && link.linkState() == LinkPolling) {
                const bool empty =
                    !link.SerialPort || link.SerialPort->isLost() || link.SerialPort->bytesWaiting() == 0;
                // One empty look may just fall between two frames, so five in a row are wanted,
                // about 50 ms at 10 ms a tick. Bytes arriving set the count back to 0.
                quiet = empty ? quiet + 1 : 0;
                if (quiet < 5 && !draining.hasExpired(5000))
                    return;
                link.requestDisconnect(); // the close saves the rows held
                return;
            }
            // The disconnect is still under way: look again at the next tick. A link that is not
            // connected goes straight on to the end.
            if (link.Connected)
                return;
            wait->stop();
            // The link stops before the publisher, since its callbacks hand frames and fill
            // records to the publisher through the host.
            link.stopAndWait();
            if (publisher) {
                publisher->stop(2000);
                const auto s = publisher->snapshot();
                host.event(QStringLiteral("broker: %1 frames sent, %2 dropped, %3 fill records delivered, "
                                          "%4 queued, %5 lost")
                               .arg(s.framesSent)
                               .arg(s.framesDropped)
                               .arg(s.fillsDelivered)
                               .arg(s.fillsQueued)
                               .arg(s.fillsLost));
                host.publisher = nullptr;
            }
            if (host.frames || opened)
                host.event(QStringLiteral("stopped: %1 frames, %2 rows written")
                               .arg(host.frames)
                               .arg(host.rowsWritten));
            QCoreApplication::exit(opened ? 0 : 3);
        });
        wait->start(10);
    };
    TerminationSignals termination([&](int) { stop(); });
    // A timer counts in int milliseconds (24.8 days at most): the limit is a
    // deadline that a timer looks at, at most a day apart.
    QTimer limit;
    // Time counts from here, not from the port's opening. With no limit the deadline has already
    // expired, so it may be used only inside the check below.
    const QDeadlineTimer deadline(limitMs > 0 ? limitMs : 0);
    if (limitMs > 0) {
        // Either stops the run or sets the timer for what remains. A limit of 720h takes thirty
        // rounds of a day, one of 8h a single round. A timer that fires a little early just gets
        // another short round.
        auto next = [&] {
            if (deadline.hasExpired())
                return stop();
            limit.start(int(std::min<qint64>(deadline.remainingTime(), 24 * 3600 * 1000LL)));
        };
        // Each round is started by next itself, so the timer must not repeat on its own.
        limit.setSingleShot(true);
        QObject::connect(&limit, &QTimer::timeout, next);
        next();
    }
    QTimer liveLine;
    if (::isatty(STDOUT_FILENO)) {
        QObject::connect(&liveLine, &QTimer::timeout, [&] { host.live(); });
        liveLine.start(250);
    }
    // The timer starts before the first try because tryOpen stops it on success. The other way
    // round, it would be left running and would try to open a port already open.
    opener.start();
    tryOpen();
    const int code = app.exec();
    // Moves off the live line, so that the shell's prompt does not end up on it.
    if (::isatty(STDOUT_FILENO))
        std::fprintf(stdout, "\n");
    return code;
}

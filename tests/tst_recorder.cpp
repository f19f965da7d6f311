/*
 * Runs the logger as a child process against a simulator child process and compares what the two
 * wrote down. The simulator offers a port under a name in the temporary folder and logs the frames
 * it sent; the recorder reads that port, fills the out folder with CSV files and reports events on
 * standard output. The tests share one temporary folder, so init() clears it before each, and
 * startSim() has to return before a recorder is pointed at the port.
 */
#include "PtyPeer.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// Trailing blank lines are dropped so that a final line end does not count as a line. A file that
// is not there yet gives an empty list, which lets the waiting checks poll it from the start.
QStringList lines(const QString& name)
{
    QFile f(name);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QStringList out = QString::fromLatin1(f.readAll()).split('\n');
    while (!out.isEmpty() && out.last().trimmed().isEmpty())
        out.removeLast();
    for (QString& l : out)
        l = l.trimmed();
    return out;
}

} // namespace

// ambrel-logger --record, run as a child process against the simulator, with
// no display at all.
class TestRecorder : public QObject {
    Q_OBJECT
    QTemporaryDir m_dir;

    QString path(const QString& n) const { return m_dir.filePath(n); }

    void startSim(QProcess& sim, const QStringList& args)
    {
        // A name left by an earlier simulator would end the wait below at once, before the new one
        // is ready.
        QFile::remove(path("port"));
        sim.start(QStringLiteral(AMBREL_SIM), QStringList{"--link", path("port"), "--self-check", "0", "--log-frames",
                                                          path("frames.txt")} + args);
        QVERIFY(sim.waitForStarted());
        QTRY_VERIFY(QFile::exists(path("port")));
    }
    QStringList rows()
    {
        QStringList all;
        // mid(1) drops the header line of each file, so the result holds data rows alone.
        for (const QString& f : QDir(path("out")).entryList({"*.csv"}))
            all += lines(path("out/" + f)).mid(1);
        return all;
    }

private slots:
    void init()
    {
        QDir(path("out")).removeRecursively();
        QVERIFY(QDir().mkpath(path("out")));
        QFile::remove(path("frames.txt"));
    }

    void hangUpInTheMiddleThenStop()
    {
        // 10,000 frames in two halves: the adapter is pulled out after the
        // first and comes back (a new pseudo-terminal behind the same name).
        QProcess first, second, recorder;
        startSim(first, {"--rate", "max", "--frames", "5000", "--hangup-after", "5000"});
        // The child would otherwise inherit the display and platform plugin of the test run.
        recorder.setProcessEnvironment([] {
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            env.remove("DISPLAY");
            env.remove("QT_QPA_PLATFORM");
            return env;
        }());
        recorder.setStandardOutputFile(path("events.txt"));
        recorder.start(QStringLiteral(AMBREL_LOGGER),
                       {"--record", "--port", path("port"), "--out", path("out"), "--every", "100"});
        QVERIFY(recorder.waitForStarted());
        QVERIFY(first.waitForFinished(60000));
        // The second simulator starts after the loss is reported, so the reconnection is an event
        // of its own and "link connected" can be counted twice.
        QTRY_VERIFY_WITH_TIMEOUT(lines(path("events.txt")).join('\n').contains("link connection lost"), 10000);
        startSim(second, {"--rate", "max", "--frames", "5000"});
        // Both simulators log to the same file: 5000 lines from the first and 5000 added by the
        // second.
        QTRY_COMPARE_WITH_TIMEOUT(lines(path("frames.txt")).size(), 10000, 60000);
        // The log tells what was sent, not what was read, so the recorder gets a moment to catch
        // up.
        QTest::qWait(500);
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGTERM), 0);
        QVERIFY(recorder.waitForFinished(20000));
        // A process killed by the signal would report CrashExit; a normal exit shows that the
        // recorder handled SIGTERM itself.
        QCOMPARE(recorder.exitStatus(), QProcess::NormalExit);
        QCOMPARE(recorder.exitCode(), 0);
        second.terminate();
        second.waitForFinished();

        // Every frame the simulator sent is a row, once, in one file.
        const QStringList sent = lines(path("frames.txt"));
        const QStringList written = rows();
        QCOMPARE(QDir(path("out")).entryList({"*.csv"}).size(), 1);
        // "--every 100" must not thin out the rows: 10000 frames still give 10000 rows.
        QCOMPARE(written.size(), sent.size());
        // Eleven samples, rows 0 to 9970. A row lost in one place and doubled in another keeps the
        // size but shifts the rows between.
        for (int i = 0; i < sent.size(); i += 997) {
            // The first and last characters of a logged frame are cut off before its fields are
            // split.
            const QStringList f = sent[i].mid(1).chopped(1).split(',');
            const QStringList r = written[i].split(',');
            QCOMPARE(r[1], f[0]);
            QCOMPARE(r[2], f[1]);
        }
        const QString events = lines(path("events.txt")).join('\n');
        QVERIFY2(events.count("link connected") == 2 && events.contains("file started: ") &&
                     events.contains("stopped: 10000 frames, 10000 rows written"),
                 qPrintable(events));
    }

    void liveLineOnATerminal()
    {
        QProcess sim, recorder;
        startSim(sim, {"--rate", "100"});
        PtyPeer terminal;
        recorder.setStandardOutputFile(terminal.slavePath());
        recorder.start(QStringLiteral(AMBREL_LOGGER), {"--record", "--port", path("port"), "--out", path("out")});
        QVERIFY(recorder.waitForStarted());
        QByteArray seen;
        // The macro evaluates this repeatedly, so each read is appended to seen; text split over
        // two reads is still found.
        QTRY_VERIFY_WITH_TIMEOUT((seen += terminal.readAvailable()).contains("| link connected |"), 10000);
        QTest::qWait(1200);
        seen += terminal.readAvailable();
        QCOMPARE(::kill(pid_t(recorder.processId()), SIGINT), 0);
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), 0);
        seen += terminal.readAvailable();
        // One line, rewritten in place: frames counting up, the link, the file.
        const QList<QByteArray> updates = seen.split('\r');
        QVERIFY2(updates.size() > 3, seen.constData());
        QRegularExpression live("frames (\\d+) \\| rows written \\d+ \\| file \\S+ \\| link connected \\| bytes waiting \\d+");
        int counted = 0;
        qint64 last = -1;
        // Pieces that do not match, such as a partly written line, are skipped; the frame count in
        // the others may never go back.
        for (const QByteArray& u : updates) {
            const auto m = live.match(QString::fromLatin1(u));
            if (m.hasMatch()) {
                QVERIFY(m.captured(1).toLongLong() >= last);
                last = m.captured(1).toLongLong();
                ++counted;
            }
        }
        QVERIFY2(counted >= 3 && last > 0, seen.constData());
        sim.terminate();
        sim.waitForFinished();
    }

    // Arguments that are refused end with 2, a port that never opens within the given time with 3.
    void exitCodes_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<int>("code");
        QTest::newRow("no port") << QStringList{"--record"} << 2;
        QTest::newRow("bad count") << QStringList{"--record", "--port", "/dev/null", "--every", "0"} << 2;
        QTest::newRow("bad duration") << QStringList{"--record", "--port", "/dev/null", "--for", "soon"} << 2;
        QTest::newRow("port never opened") << QStringList{"--record", "--port", "/nonexistent/tty", "--for", "2s"} << 3;
    }
    void exitCodes()
    {
        QFETCH(QStringList, args);
        QFETCH(int, code);
        QProcess recorder;
        recorder.setWorkingDirectory(path("out"));
        recorder.start(QStringLiteral(AMBREL_LOGGER), args);
        QVERIFY(recorder.waitForFinished(20000));
        QCOMPARE(recorder.exitCode(), code);
    }
};

// The test class is declared in a .cpp file, so its moc output has to be included after it.
QTEST_GUILESS_MAIN(TestRecorder)
#include "tst_recorder.moc"

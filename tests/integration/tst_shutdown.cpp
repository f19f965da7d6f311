#include "PtyPeer.h"
#include "TestFiles.h"

#include <QDir>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>

namespace {

// The lock file Qt Serial Port holds for a device while it is open.
bool lockHeld(const QString& device)
{
    QString name = device.mid(QStringLiteral("/dev/").size());
    name.replace(u'/', u'_');
    return QFile::exists("/run/lock/LCK.." + name) || QFile::exists("/var/lock/LCK.." + name);
}

QList<QByteArray> csvLines(const QString& folder)
{
    const QStringList files = QDir(folder).entryList({"*.csv"});
    if (files.size() != 1)
        return {};
    QFile f(folder + "/" + files.front());
    if (!f.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = f.readAll().split('\n');
    lines.removeLast(); // after the last line end
    return lines;
}

} // namespace

// A logout, a shutdown or Ctrl+C reaches the running program as a signal: the
// rows since the last autosave are saved, the port and its lock are released,
// Settings.ini is written, and the exit code is 0.
class TestShutdown : public QObject {
    Q_OBJECT

private slots:
    void signalEndsTheProgramInOrder_data()
    {
        QTest::addColumn<int>("sig");
        QTest::addColumn<bool>("fillReportOpen");
        QTest::newRow("SIGTERM") << int(SIGTERM) << false;
        QTest::newRow("SIGINT") << int(SIGINT) << false;
        QTest::newRow("SIGHUP") << int(SIGHUP) << false;
        QTest::newRow("SIGTERM, fill report open") << int(SIGTERM) << true;
    }
    void signalEndsTheProgramInOrder()
    {
        QFETCH(int, sig);
        QFETCH(bool, fillReportOpen);
        QTemporaryDir dir;
        const QString out = dir.filePath("out");
        QVERIFY(QDir().mkdir(out));
        PtyPeer peer;

        QProcess child;
        child.setWorkingDirectory(dir.path());
        child.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QStringList args = {peer.slavePath(), out};
        if (fillReportOpen)
            args << QStringLiteral("7"); // a tolerance of 7 g set in the open report
        child.start(QStringLiteral(AMBREL_SHUTDOWN_CHILD), args);
        QVERIFY(child.waitForStarted());
        QVERIFY(child.waitForReadyRead(10000));
        QCOMPARE(child.readLine().trimmed(), QByteArray("connected"));
        const bool lockTaken = lockHeld(peer.slavePath()); // where the system keeps lock files

        // 157 frames at an autosave threshold of 100: 57 are only in the list.
        QByteArray frames;
        for (int i = 1; i <= 157; ++i)
            frames += testfiles::weightFrame(i, 1000 + i);
        QVERIFY(peer.write(frames));
        QTRY_COMPARE_WITH_TIMEOUT(csvLines(out).size(), 101, 10000);
        // The rest may still wait in the system for the port: the stop reads them first.

        QCOMPARE(::kill(pid_t(child.processId()), sig), 0);
        QVERIFY(child.waitForFinished(15000));
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        QCOMPARE(child.exitCode(), 0);

        const QList<QByteArray> lines = csvLines(out);
        QCOMPARE(lines.size(), 1 + 157);
        for (int i = 1; i <= 157; ++i)
            QCOMPARE(lines[i].split(',')[1].toInt(), i);
        QFile ini(dir.filePath("Settings.ini"));
        QVERIFY(ini.open(QIODevice::ReadOnly));
        const QByteArray settings = ini.readAll();
        QVERIFY(settings.contains("[Form]\r\n") && settings.contains("[Settings]\r\n"));
        QVERIFY(settings.contains("SaveEveryXMs=100\r\n"));
        // The report open at the signal is closed as by its user: its section is
        // written; a user who never opened it finds no such section.
        QCOMPARE(settings.contains("[FormFills]\r\n"), fillReportOpen);
        if (fillReportOpen)
            QVERIFY(settings.contains("Tolerance=7\r\n"));
        if (lockTaken)
            QVERIFY(!lockHeld(peer.slavePath())); // the port's lock is gone
    }
};

QTEST_GUILESS_MAIN(TestShutdown)
#include "tst_shutdown.moc"

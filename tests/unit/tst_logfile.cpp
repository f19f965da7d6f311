/*
 * Exercises the CSV log from the text of a single cell up to files on disk, mostly through a model
 * that is filled, saved and then inspected together with the file. The rule behind most file tests
 * is that a save either puts all waiting rows in the file and empties the model, or throws IoError
 * and leaves the rows waiting. A LogFileWriter stands for one connection and remembers its file
 * between saves, so reusing or replacing the writer is part of what a test says. Tests that write
 * files work in their own temporary folder.
 */
#include "TestFiles.h"
#include "graph/Snapshot.h"
#include "log/CsvWriter.h"
#include "log/LogRows.h"
#include "log/OutputFolder.h"

#include <QImage>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QtTest>
#include <sys/stat.h>
#include <unistd.h>

using namespace ambrel;

namespace {
// The fixed values show up again as expected cells in rowCells: AutoFill gives "Auto fill",
// FillStatus 2 gives "Filling", and the limit and duration give 2000 and 31. Changing one here
// means changing it there.
DeviceStatus frame(int container, int weight, int tare)
{
    DeviceStatus s;
    s.ContainerNumber = container;
    s.Weight = weight;
    s.Tare = tare;
    s.WeightLimit = 2000;
    s.FillStatus = 2;
    s.AutoFill = true;
    s.Duration = 31;
    return s;
}

// Ends in CR LF, so it can be compared with a whole file that has no rows yet. The ten names stand
// in the order of the cells, which is why index 1 is the container and index 3 the tared weight in
// the checks below.
const QByteArray Header =
    "TIME,CONTAINER NUMBER,WEIGHT,WEIGHT TARED,TARE,WEIGHT LIMIT,ACTION,FILL STATUS,DURATION,HOLD\r\n";

// Appends rows for from up to but not including to, so fill(0, 3) followed by fill(3, 5) leaves no
// gap and no duplicate. The container number equals i and identifies the row after it has been
// written.
void fill(LogModel& model, int from, int to)
{
    for (int i = from; i < to; ++i)
        model.append(makeLogRow(frame(i, 1000 + i, 100), 0, false));
}

// Running as root ignores folder permissions, so read-only folders cannot be staged.
bool canStageReadOnly() { return ::geteuid() != 0; }
} // namespace

// Qt Test runs each private slot as a test, while a slot ending in _data supplies the table rows
// for the slot of the same name.
class TestLogFile : public QObject {
    Q_OBJECT
private slots:
    // Flags are switched on one after another and never cleared, so each comparison also proves
    // that the newest flag outranks all those set before it. Weighing wins over everything.
    void actionAndStatusTexts()
    {
        DeviceStatus s;
        QCOMPARE(actionText(s), QStringLiteral("Idle"));
        s.ManualFill = true;
        QCOMPARE(actionText(s), QStringLiteral("Manual fill"));
        s.AutoFill = true;
        QCOMPARE(actionText(s), QStringLiteral("Auto fill"));
        s.AutoFillAborted = true;
        QCOMPARE(actionText(s), QStringLiteral("Auto fill aborted"));
        s.Weighing = true;
        QCOMPARE(actionText(s), QStringLiteral("Weighing"));
        // Indexed by code + 1: the first and last entries belong to the codes -1 and 5, just
        // outside the known range 0 to 4, and both must give "N/A".
        const QStringList texts = {
            "N/A", "Stopped", "Started", "Filling", "Stopped [manual]", "Stopped [auto]", "N/A"};
        for (int code = -1; code <= 5; ++code)
            QCOMPARE(fillStatusText(code), texts[code + 1]);
    }

    void rowCells()
    {
        LogModel model;
        model.setSeparators({u'.', u':'});
        // The tared weight is 2147483647 - (-1) = 2147483648, one more than a 32-bit int can hold,
        // so the subtraction must be done in a wider type.
        DeviceStatus s = frame(7, 2147483647, -1);
        const QDateTime t(QDate(2024, 5, 17), QTime(14, 3, 7, 123));
        model.append(makeLogRow(s, t.toMSecsSinceEpoch(), true));
        QStringList cells;
        for (int c = 0; c < LogColumnCount; ++c)
            cells << model.cell(0, c);
        QCOMPARE(cells, (QStringList{"2024.05.17 14:03:07.123", "7", "2147483647", "2147483648", "-1", "2000",
                                     "Auto fill", "Filling", "31", "true"}));
        // The view takes over the model's row count only in publish(), so it still reports 0 rows
        // although the model already has one.
        LogTableModel view(model);
        QCOMPARE(view.rowCount(), 0);
        view.publish();
        QCOMPARE(view.rowCount(), 1);
        QCOMPARE(view.data(view.index(0, 9), Qt::DisplayRole).toString(), QStringLiteral("true"));
        QCOMPARE(view.headerData(3, Qt::Horizontal, Qt::DisplayRole).toString(),
                 QStringLiteral("WEIGHT TARED"));
        // Between clear() and the next publish() the view can be asked for a row that is gone. It
        // must answer with an invalid value, not read past the end of the model.
        model.clear();
        QVERIFY(!view.data(view.index(0, 9), Qt::DisplayRole).isValid());
        view.publish();
        QCOMPARE(view.rowCount(), 0);
        QCOMPARE(formatLogTime(t, {u'/', u':'}), QStringLiteral("2024/05/17 14:03:07.123"));
    }

    // Each change is given in UTC, where it is unambiguous; local time repeats or skips an
    // interval there. Kathmandu has no change on its date and covers an offset that is not a whole
    // hour. The 1969 row makes the milliseconds since the epoch negative.
    void localTimeAcrossZoneChanges_data()
    {
        QTest::addColumn<QByteArray>("zone");
        QTest::addColumn<QDateTime>("change");
        QTest::newRow("Berlin, spring")
            << QByteArray("Europe/Berlin") << QDateTime({2026, 3, 29}, {1, 0}, Qt::UTC);
        QTest::newRow("Berlin, autumn")
            << QByteArray("Europe/Berlin") << QDateTime({2026, 10, 25}, {1, 0}, Qt::UTC);
        QTest::newRow("Lord Howe, half hour")
            << QByteArray("Australia/Lord_Howe") << QDateTime({2026, 4, 4}, {15, 0}, Qt::UTC);
        QTest::newRow("Kathmandu, +5:45")
            << QByteArray("Asia/Kathmandu") << QDateTime({2026, 1, 1}, {0, 0}, Qt::UTC);
        QTest::newRow("before 1970") << QByteArray("America/New_York")
                                     << QDateTime({1969, 10, 26}, {6, 0}, Qt::UTC);
    }
    // Compares LocalClock with Qt's own conversion to local time, which serves as the reference.
    void localTimeAcrossZoneChanges()
    {
        QFETCH(QByteArray, zone);
        QFETCH(QDateTime, change);
        if (!QFile::exists("/usr/share/zoneinfo/" + zone))
            QSKIP("zone database not installed");
        // The zone belongs to the whole process, so the old value is kept for the tests that
        // follow. tzset() makes the C library take up the new TZ, and the clock is created only
        // after that.
        const QByteArray saved = qgetenv("TZ");
        qputenv("TZ", zone);
        tzset();
        // Several instants per quarter hour, a day either side of the change.
        LocalClock clock;
        const qint64 at = change.toMSecsSinceEpoch();
        int mismatches = 0;
        // A step of 97.013 seconds gives about nine samples per quarter hour and shifts the
        // seconds and milliseconds each time, so the samples do not keep hitting round times.
        for (qint64 ms = at - 86400000; ms <= at + 86400000; ms += 97013) {
            const QString expected = formatLogTime(QDateTime::fromMSecsSinceEpoch(ms), {u'/', u':'});
            // Differences are counted instead of asserted, because a failing QCOMPARE leaves the
            // function at once and TZ would stay changed. Only the first four are printed.
            if (formatLogTime(clock.wallTime(ms), {u'/', u':'}) != expected && ++mismatches < 5)
                qWarning() << "at" << ms << "expected" << expected;
        }
        if (saved.isEmpty())
            qunsetenv("TZ");
        else
            qputenv("TZ", saved);
        tzset();
        QCOMPARE(mismatches, 0);
    }

    void fileNames_data()
    {
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QString>("name");
        QTest::newRow("no separator") << "/tmp/x"
                                      << "/tmp/x/S.csv";
        QTest::newRow("slash") << "/tmp/x/"
                               << "/tmp/x/S.csv";
        // A trailing backslash is the folder's separator; on Linux the file goes
        // into the folder, not beside it under a name with a backslash.
        QTest::newRow("backslash") << "/tmp/log\\"
                                   << "/tmp/log/S.csv";
        // Only a trailing backslash counts as a separator; elsewhere it is an ordinary character
        // of a Linux folder name and is kept.
        QTest::newRow("backslash inside") << "/tmp/a\\b"
                                          << "/tmp/a\\b/S.csv";
    }
    void fileNames()
    {
        QFETCH(QString, folder);
        QFETCH(QString, name);
        QCOMPARE(outputFileName(folder, "S", ".csv"), name);
    }

    // The second save uses the same writer and stamp, so it must add its rows to the file without
    // a second header.
    void createsThenAppends()
    {
        QTemporaryDir dir;
        LogModel model;
        LogFileWriter writer; // one connection
        fill(model, 0, 3);
        writer.save(dir.path() + "/", "stamp", model);
        QCOMPARE(model.rowCount(), 0);
        fill(model, 3, 5);
        writer.save(dir.path() + "/", "stamp", model);
        QCOMPARE(writer.fileName(), dir.filePath("stamp.csv"));
        const QByteArray content = testfiles::content(dir.filePath("stamp.csv"));
        QVERIFY(content.startsWith(Header));
        const QList<QByteArray> lines = content.split('\n');
        QCOMPARE(lines.size(), 7); // header, five rows, and the empty tail after the last CR LF
        for (int i = 0; i < 5; ++i) {
            // Splitting at LF leaves the CR on the last cell, and chopped(1) removes it.
            const QList<QByteArray> cells = lines[i + 1].chopped(1).split(',');
            QCOMPARE(cells.size(), 10);
            QCOMPARE(cells[1].toInt(), i);
            // Weight 1000 + i less tare 100 gives 900 + i.
            QCOMPARE(cells[3].toInt(), 900 + i);
        }
    }

    void emptySaveWritesHeaderOnly()
    {
        QTemporaryDir dir;
        LogModel model;
        LogFileWriter writer;
        writer.save(dir.path(), "s", model);
        QCOMPARE(testfiles::content(dir.filePath("s.csv")), Header);
        writer.save(dir.path(), "s", model); // exists: opened and closed unchanged
        QCOMPARE(testfiles::content(dir.filePath("s.csv")), Header);
    }

    void aFileOfTheNameIsLeftToItsOwner()
    {
        // A file with the connection's name, there before its first save, is
        // another program's (one that connected in the same second): it is
        // left alone, and the connection's rows go to a name of their own
        // that sorts after it.
        QTemporaryDir dir;
        {
            QFile f(dir.filePath("s.csv"));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("earlier\r\n");
        }
        LogModel model;
        LogFileWriter writer;
        fill(model, 0, 1);
        writer.save(dir.path(), "s", model);
        QCOMPARE(testfiles::content(dir.filePath("s.csv")), QByteArray("earlier\r\n"));
        QCOMPARE(writer.fileName(), dir.filePath("s_02.csv"));
        QVERIFY(writer.nameWasTaken());
        QVERIFY(testfiles::content(dir.filePath("s_02.csv")).startsWith(Header));
        // The order holds because '.' comes before '_' in the character set, and the padded number
        // keeps 02 before 03. A listing sorted by name therefore shows the files in the order they
        // were taken.
        QVERIFY(QStringLiteral("s.csv") < QStringLiteral("s_02.csv") &&
                QStringLiteral("s_02.csv") < QStringLiteral("s_03.csv"));
    }

    void twoProgramsInOneSecondKeepTheirRowsApart()
    {
        // Two recorders on one folder, connected in the same second, saving in
        // turns: each file holds one header and one program's rows, in order.
        QTemporaryDir dir;
        LogModel a, b;
        LogFileWriter first, second;
        for (int round = 0; round < 5; ++round) {
            fill(a, round * 10, round * 10 + 3);
            fill(b, 1000 + round * 10, 1000 + round * 10 + 3);
            first.save(dir.path(), "s", a);
            second.save(dir.path(), "s", b);
        }
        QCOMPARE(first.fileName(), dir.filePath("s.csv"));
        QCOMPARE(second.fileName(), dir.filePath("s_02.csv"));
        for (const auto& [file, base] :
             {std::pair{QStringLiteral("s.csv"), 0}, std::pair{QStringLiteral("s_02.csv"), 1000}}) {
            const QList<QByteArray> lines = testfiles::content(dir.filePath(file)).split('\n');
            // One header, five rounds of three rows, and the empty piece after the last LF.
            QCOMPARE(lines.size(), 1 + 15 + 1);
            // The split took the LF away but left the CR, so adding the LF restores the full
            // header line.
            QCOMPARE(lines[0] + '\n', Header);
            // i / 3 is the round and i % 3 the row within it: for i = 7 that is round 2, row 1, so
            // container base + 21.
            for (int i = 0; i < 15; ++i)
                QCOMPARE(lines[i + 1].split(',')[1].toInt(), base + (i / 3) * 10 + i % 3);
        }
        // A connection of the same program in the same second goes on with its file.
        fill(a, 99, 100);
        first.save(dir.path(), "s", a);
        QCOMPARE(first.fileName(), dir.filePath("s.csv"));
        QCOMPARE(QDir(dir.path()).entryList({"*.csv"}).size(), 2);
    }

    void failedSaveKeepsRowsAndFile()
    {
        QTemporaryDir dir;
        const QString folder = dir.filePath("out");
        QVERIFY(QDir().mkdir(folder));
        LogModel model;
        LogFileWriter writer;
        fill(model, 0, 2);
        writer.save(folder, "s", model);
        // Kept so that the file can be put back by hand after its folder has been deleted.
        const QByteArray before = testfiles::content(folder + "/s.csv");

        // The folder goes away: rows stay, the error names the reason.
        QVERIFY(QDir(folder).removeRecursively());
        fill(model, 2, 5);
        try {
            writer.save(folder, "s", model);
            QFAIL("save into a missing folder succeeded");
        } catch (const IoError& e) {
            QVERIFY2(e.message().contains("No such file"), qPrintable(e.message()));
        }
        QCOMPARE(model.rowCount(), 3);

        // Back again: the next save writes every waiting row once.
        QVERIFY(QDir().mkdir(folder));
        {
            // The file is a new one with the old bytes, yet the writer still treats the name as
            // its own and appends. That gives one header, the two old rows and the three waiting
            // ones, six line ends in all.
            QFile f(folder + "/s.csv");
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(before);
        }
        writer.save(folder, "s", model);
        const QByteArray after = testfiles::content(folder + "/s.csv");
        QCOMPARE(after.count("\r\n"), 1 + 5);
        QCOMPARE(model.rowCount(), 0);
    }

    void fullDiskKeepsRowsAndNamesTheReason()
    {
        // A small file system of our own that runs full in the middle of a save.
        QTemporaryDir dir;
        const QString disk = dir.filePath("disk");
        QVERIFY(QDir().mkdir(disk));
        if (!testfiles::mountSmallDisk(disk, "64k"))
            QSKIP("cannot mount a small file system here");
        // Declared after dir, so it runs before dir is destroyed: the disk is unmounted before the
        // temporary folder is removed.
        auto unmount = qScopeGuard([&] { QProcess::execute("umount", {disk}); });

        LogModel model;
        LogFileWriter writer;
        fill(model, 0, 3);
        writer.save(disk, "s", model);
        const QByteArray before = testfiles::content(disk + "/s.csv");
        // Leave about 600 bytes free, then a save of 100 rows (some 6 KB) goes in part.
        QVERIFY(testfiles::fillUp(disk + "/filler", 512));
        QVERIFY(QFile::resize(disk + "/filler", QFileInfo(disk + "/filler").size() - 600));
        fill(model, 3, 103);
        try {
            writer.save(disk, "s", model);
            QFAIL("save onto a full disk succeeded");
        } catch (const IoError& e) {
            QVERIFY2(e.message().endsWith(": No space left on device"), qPrintable(e.message()));
        }
        // All 100 rows are still waiting, including those that had reached the disk before it ran
        // full. Dropping them would lose data, since the file is cut back to its earlier content.
        QCOMPARE(model.rowCount(), 100);
        QCOMPARE(testfiles::content(disk + "/s.csv"), before); // the part that went in is taken back

        // Room again: every row once.
        QVERIFY(QFile::remove(disk + "/filler"));
        writer.save(disk, "s", model);
        const QList<QByteArray> lines = testfiles::content(disk + "/s.csv").split('\n');
        QCOMPARE(lines.size(), 1 + 103 + 1);
        // Checking each number in turn shows that the retry neither repeated nor skipped a row and
        // kept the order.
        for (int i = 0; i < 103; ++i)
            QCOMPARE(lines[i + 1].split(',')[1].toInt(), i);
    }

    void plantedNamesAreRefused_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("link") << "link";
        QTest::newRow("fifo") << "fifo";
    }
    void plantedNamesAreRefused()
    {
        // Names are predictable: whatever is planted under them is not written through.
        QFETCH(QString, kind);
        QTemporaryDir dir;
        const QString target = dir.filePath("precious");
        {
            QFile f(target);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("keep me\n");
        }
        // The log and the snapshot share the stem "s", so a name is planted for each extension.
        for (const QString ext : {".csv", ".bmp"}) {
            const QString name = dir.filePath("s" + ext);
            // The link leads to an existing file, so writing through it would change "precious".
            // An ordinary blocking open of the FIFO for writing would hang the test, as nobody
            // reads from it.
            if (kind == "link")
                QVERIFY(QFile::link(target, name));
            else
                QCOMPARE(::mkfifo(QFile::encodeName(name).constData(), 0644), 0);
        }
        // A FIFO without a reader is refused by the open itself ("No such device or address").
        const QString reason = kind == "link" ? "Too many levels of symbolic links" : "";
        LogModel model;
        fill(model, 0, 2);
        try {
            saveLogFile(dir.path(), "s", model);
            QFAIL("log written through a planted name");
        } catch (const IoError& e) {
            QVERIFY2(e.message().startsWith("Cannot open") && e.message().endsWith(reason),
                     qPrintable(e.message()));
        }
        QCOMPARE(model.rowCount(), 2);
        QImage image(20, 10, QImage::Format_RGB32);
        image.fill(Qt::blue);
        try {
            saveBitmap(image, dir.filePath("s.bmp"));
            QFAIL("snapshot written through a planted name");
        } catch (const IoError& e) {
            QVERIFY2(e.message().startsWith("Cannot open") && e.message().endsWith(reason),
                     qPrintable(e.message()));
        }
        // The message alone does not prove that nothing was written, so the content of the link's
        // target is compared as well.
        QCOMPARE(testfiles::content(target), QByteArray("keep me\n"));
    }

    void folderWithTrailingBackslash()
    {
        // The folder that is tested is the folder that is written to.
        QTemporaryDir dir;
        const QString folder = dir.filePath("out") + "\\";
        QVERIFY(QDir().mkdir(dir.filePath("out")));
        QCOMPARE(checkOutputFolder(folder), OutputFolderState::Ok);
        QCOMPARE(checkOutputFolder(dir.filePath("missing") + "\\"), OutputFolderState::Missing);
        LogModel model;
        fill(model, 0, 1);
        saveLogFile(folder, "s", model);
        QVERIFY(QFile::exists(dir.filePath("out/s.csv")));
        // If the backslash were taken as part of the file name, a file called "out\s.csv" would
        // turn up here, beside the folder.
        QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList());
    }

    void readOnlyFolderFails()
    {
        if (!canStageReadOnly())
            QSKIP("running as root: permissions are not enforced");
        QTemporaryDir dir;
        // Without write permission no file can be created inside, while the execute bit still
        // allows the lookup by QFile::exists below.
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::ExeOwner);
        LogModel model;
        fill(model, 0, 2);
        QVERIFY_THROWS_EXCEPTION(IoError, saveLogFile(dir.path(), "s", model));
        QCOMPARE(model.rowCount(), 2);
        QVERIFY(!QFile::exists(dir.filePath("s.csv")));
        // Deleting entries in a folder needs write permission on it, so this is given back before
        // QTemporaryDir cleans up.
        QFile::setPermissions(dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
};

// Runs without a display, since QImage needs no GUI application. The moc output is included below
// because a class with Q_OBJECT is defined in this source file.
QTEST_GUILESS_MAIN(TestLogFile)
#include "tst_logfile.moc"

#pragma once

// Helpers the tests share: files read back and written, frames as the
// machine sends them, and the simulator's own account of what it filled.

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QHash>
#include <QList>
#include <QProcess>
#include <QScopeGuard>
#include <QString>
#include <QStringList>
#include <csignal>
#include <ctime>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace testfiles {

// The local time zone set to `zone` (such as "Europe/Berlin") until the
// returned guard goes: for tests across a clock change.
[[nodiscard]] inline auto inTimeZone(const char* zone)
{
    const QByteArray before = qgetenv("TZ");
    qputenv("TZ", zone);
    ::tzset();
    return qScopeGuard([before] {
        if (before.isNull())
            qunsetenv("TZ");
        else
            qputenv("TZ", before);
        ::tzset();
    });
}

// The whole file; empty when it cannot be read.
inline QByteArray content(const QString& name)
{
    QFile f(name);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The file's non-empty lines, without their CR LF or LF.
inline QStringList lines(const QString& name)
{
    QStringList out = QString::fromLatin1(content(name)).split(u'\n', Qt::SkipEmptyParts);
    for (QString& l : out)
        if (l.endsWith(u'\r'))
            l.chop(1);
    out.removeAll(QString());
    return out;
}

// A CSV text read as RFC 4180 says (quoted fields may hold commas, quotes
// doubled, CR and LF), each record by its header's names.
inline QList<QHash<QString, QString>> csvRecords(const QByteArray& text)
{
    QList<QStringList> rows{{}};
    QString field;
    bool quoted = false, fieldStarted = false;
    const QString s = QString::fromUtf8(text);
    for (qsizetype i = 0; i < s.size(); ++i) {
        const QChar c = s[i];
        if (quoted) {
            if (c == u'"' && i + 1 < s.size() && s[i + 1] == u'"') {
                field += u'"';
                ++i;
            } else if (c == u'"') {
                quoted = false;
            } else {
                field += c;
            }
        } else if (c == u'"' && !fieldStarted) {
            quoted = fieldStarted = true;
        } else if (c == u',') {
            rows.last() << field;
            field.clear();
            fieldStarted = false;
        } else if (c == u'\r' || c == u'\n') {
            if (c == u'\r' && i + 1 < s.size() && s[i + 1] == u'\n')
                ++i;
            rows.last() << field;
            field.clear();
            fieldStarted = false;
            rows.append(QStringList{});
        } else {
            field += c;
            fieldStarted = true;
        }
    }
    if (fieldStarted || !field.isEmpty())
        rows.last() << field;
    rows.removeIf([](const QStringList& r) { return r.isEmpty(); });
    QList<QHash<QString, QString>> out;
    for (qsizetype r = 1; r < rows.size(); ++r) {
        QHash<QString, QString> record;
        for (qsizetype c = 0; c < rows[0].size() && c < rows[r].size(); ++c)
            record.insert(rows[0][c], rows[r][c]);
        out << record;
    }
    return out;
}

// Writes content over the file, with the given permission bits.
inline bool writeFile(const QString& name, const QByteArray& content, mode_t mode = 0644)
{
    QFile f(name);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(content) != content.size())
        return false;
    f.close();
    return ::chmod(QFile::encodeName(name).constData(), mode) == 0;
}

// A small file system of its own (tmpfs of `size`, such as "64k") mounted on
// the folder `disk`, which must exist; false where that takes root and the
// test is not root. The caller unmounts it.
inline bool mountSmallDisk(const QString& disk, const char* size)
{
    return ::geteuid() == 0 &&
           QProcess::execute("mount", {"-t", "tmpfs", "-o", QStringLiteral("size=") + QLatin1String(size),
                                       "tmpfs", disk}) == 0;
}

// Writes `name` in blocks until the file system holds no more; true when the
// file could be made at all.
inline bool fillUp(const QString& name, qsizetype block = 1024)
{
    QFile f(name);
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes(block, 'x');
    while (f.write(bytes) == bytes.size() && f.flush()) {
    }
    return true;
}

// A frame of container and weight, a tare of 100 and every other field 0, with its CR LF.
inline QByteArray weightFrame(int container, int weight)
{
    QByteArray out = "#" + QByteArray::number(container) + "," + QByteArray::number(weight) + ",100";
    for (int i = 3; i < 21; ++i)
        out += ",0";
    return out + "$\r\n";
}

// One fill as the simulator's --log-fills wrote it: what it really filled.
struct FillTruth {
    qint64 container = 0;
    qint64 target = 0;
    qint64 settled = 0; // net, once what was in flight had landed
    bool aborted = false;
    bool manual = false; // filled by hand, stopped by the operator
};

inline std::vector<FillTruth> simulatorFills(const QString& name)
{
    std::vector<FillTruth> out;
    for (const QString& line : lines(name)) {
        const QStringList t = line.split(u',');
        out.push_back({t.value(0).toLongLong(), t.value(1).toLongLong(), t.value(2).toLongLong(),
                       t.value(3) == QStringLiteral("aborted"),
                       t.value(3) == QStringLiteral("stopped by operator")});
    }
    return out;
}

// Kills the process with SIGKILL, as a power cut would, waits for its end,
// and removes the serial-port locks it held. The lock folder is sticky: a
// lock a dead process of this account left would stop every other
// account's tests from opening that pseudo-terminal.
inline bool killHard(QProcess& process)
{
    const qint64 pid = process.processId();
    if (pid <= 0 || ::kill(pid_t(pid), SIGKILL) != 0 || !process.waitForFinished(30000))
        return false;
    QStringList folders;
    for (const QString& name : {QStringLiteral("/run/lock"), QStringLiteral("/var/lock"), QDir::tempPath()})
        if (const QString real = QDir(name).canonicalPath(); !real.isEmpty() && !folders.contains(real))
            folders << real;
    for (const QString& folder : folders)
        for (const QFileInfo& lock : QDir(folder).entryInfoList({QStringLiteral("LCK..*")}, QDir::Files)) {
            QFile f(lock.filePath());
            if (f.open(QIODevice::ReadOnly) && f.readLine().trimmed().toLongLong() == pid)
                QFile::remove(lock.filePath());
        }
    return true;
}

} // namespace testfiles

/*
 * Builds output file names and does the guarded opening, reading and replacing beneath File and
 * the CSV records. openRegularFile() is the common way in for writing: File::open(),
 * openOutputFile() and replaceFileWhole() all pass through it and get its regular-file check.
 * openRecordCsv() settles under the file's lock whether the existing rows fit the header, and
 * moves them aside if not. Failures to open for writing are thrown as IoError, while writeAll()
 * returns the error number and readRegularFile() an empty optional.
 */
#include "OutputFiles.h"

#include "File.h"
#include "base/Errors.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace ambrel {

QString systemError(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

QString outputFolderPath(const QString& folder)
{
#ifdef Q_OS_WIN
    return folder;
#else
    // Only the last character is looked at: "/data\" becomes "/data/", and a backslash further in
    // stays part of the name.
    if (folder.endsWith(u'\\'))
        return folder.chopped(1) + u'/';
    return folder;
#endif
}

QString outputFileName(const QString& folder, const QString& stamp, const QString& extension)
{
    QString name = outputFolderPath(folder);
    if (!name.endsWith(u'/') && !name.endsWith(u'\\'))
        name += QDir::separator();
    return name + stamp + extension;
}

RecordCsv openRecordCsv(const QString& name, const QByteArray& header,
                        const std::function<void(const QString& from, const QString& to)>& beforeRename)
{
    RecordCsv out;
    // Read too: its header is checked.
    out.file = File::open(name, File::Access::ReadWrite, File::From::End);
    // The header goes to a file that is empty once the lock is held, whoever made it.
    out.file.lock(true);
    // Measured after the lock is asked for, since another program may have written its header
    // between the open and the lock.
    out.size = out.file.size();
    // May start uninitialized: it is compared only after a read that filled it completely.
    QByteArray first(header.size(), Qt::Uninitialized);
    // An empty file skips the check and is left to the caller for its header; one shorter than the
    // header counts as different.
    if (out.size > 0 && (out.file.readAt(0, first.data(), first.size()) != first.size() || first != header)) {
        const QFileInfo info(name);
        // "log.csv" becomes "log-until-<stamp>.csv" in the same folder, so the rename stays on one
        // file system.
        const QString kept =
            info.dir().filePath(QStringLiteral("%1-until-%2.csv").arg(info.completeBaseName(), fileStamp()));
        if (beforeRename)
            beforeRename(name, kept);
        // When the rename fails, the old file stays open for appending, with its size and an empty
        // keptAs.
        if (renameFile(name, kept) == 0) {
            out.keptAs = kept;
            // The assignment closes the renamed file and drops its lock. The size is then taken
            // again, as another program may have begun the new file first.
            out.file = File::open(name, File::Access::ReadWrite, File::From::End);
            out.file.lock(true);
            out.size = out.file.size();
        }
    }
    return out;
}

QString fileStamp() { return QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-dd-HH-mm-ss")); }

int openRegularFile(const QString& name, int flags, bool& created, qint64* size)
{
    const QByteArray path = QFile::encodeName(name);
    // Not blocking in open(): a FIFO planted under the name would wait for a reader.
    constexpr int common = O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
    created = false;
    // Tried without O_CREAT first, so that `created` can tell a found file from a made one. If
    // another program makes it between the two opens, O_EXCL fails the second and the call throws.
    int fd = ::open(path.constData(), common | flags);
    if (fd < 0 && errno == ENOENT) {
        // Made anew, it is opened as asked (appending, too), not only for writing.
        fd = ::open(path.constData(), common | (flags & (O_ACCMODE | O_APPEND)) | O_CREAT | O_EXCL, 0666);
        created = fd >= 0;
    }
    if (fd < 0)
        throw IoError(QStringLiteral("Cannot open \"%1\": %2").arg(name, systemError(errno)));
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Saved before close(), which may change errno.
        const int error = errno;
        ::close(fd);
        throw IoError(
            QStringLiteral("Cannot open \"%1\": %2")
                .arg(name, S_ISREG(st.st_mode) ? systemError(error) : QStringLiteral("not a regular file")));
    }
    if (size)
        *size = qint64(st.st_size);
    return fd;
}

std::optional<QByteArray> readRegularFile(const QString& name, qint64 offset, qint64 most, qint64* size)
{
    const int fd =
        ::open(QFile::encodeName(name).constData(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::nullopt;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return std::nullopt;
    }
    const qint64 length = qint64(st.st_size);
    if (size)
        *size = length;
    // With a length of 100, offset -30 starts at 70, -200 at 0, and 150 at 100, which gives an
    // empty array and not nullopt.
    const qint64 from = offset < 0 ? std::max<qint64>(0, length + offset) : std::min(offset, length);
    QByteArray out(qsizetype(std::clamp<qint64>(length - from, 0, std::max<qint64>(most, 0))),
                   Qt::Uninitialized);
    qsizetype have = 0;
    while (have < out.size()) {
        const ssize_t n = ::pread(fd, out.data() + have, size_t(out.size() - have), off_t(from + have));
        if (n < 0 && errno == EINTR)
            continue;
        // An end reached early or a read error keeps the bytes so far; the result is just shorter.
        if (n <= 0)
            break;
        have += n;
    }
    ::close(fd);
    out.truncate(have);
    return out;
}

int openOutputFile(const QString& name, bool append, bool& created, qint64* size)
{
    return openRegularFile(name, O_WRONLY | (append ? O_APPEND : O_TRUNC), created, size);
}

void replaceFileWhole(const QString& name, const QByteArray& content)
{
    // Beside the target, because a rename replaces in one step only within a file system. A
    // leftover from an earlier run is removed first.
    const QString tempName = name + QStringLiteral(".new");
    const QByteArray tempPath = QFile::encodeName(tempName);
    ::unlink(tempPath.constData());
    bool created = false;
    const int fd = openRegularFile(tempName, O_WRONLY | O_TRUNC, created);
    int error = writeAll(fd, content);
    // Synced before the rename: otherwise a power cut could leave the name on content that never
    // reached the disk.
    if (error == 0 && ::fdatasync(fd) != 0 && errno != EINVAL)
        error = errno;
    ::close(fd);
    if (error == 0 && ::rename(tempPath.constData(), QFile::encodeName(name).constData()) != 0)
        error = errno;
    if (error != 0) {
        ::unlink(tempPath.constData());
        throw IoError(QStringLiteral("Cannot write \"%1\": %2").arg(name, systemError(error)));
    }
    // Last, since it is the rename itself that has to reach the disk.
    syncFolderOf(name);
}

int writeAll(int fd, const QByteArray& data)
{
    // write() may take only part, so pointer and remainder move on by what it took.
    const char* p = data.constData();
    qsizetype left = data.size();
    while (left > 0) {
        const ssize_t n = ::write(fd, p, size_t(left));
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return errno;
        }
        p += n;
        left -= n;
    }
    return 0;
}

} // namespace ambrel

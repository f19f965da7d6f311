/*
 * Wraps a descriptor in a move-only owner and adds stateless helpers for small reads, removals,
 * renames and a write probe. Opening goes through openRegularFile() and plain writing through
 * writeAll(), while the members that change the file or lock it keep a failure's number in m_error
 * until another failure replaces it. A descriptor of -1 marks a File that owns nothing, which is
 * how moves and repeated closes stay harmless. appendWhole() joins write, sync and cut-back, so
 * its caller must know the file's length beforehand.
 */
#include "File.h"

#include "OutputFiles.h"
#include "base/Errors.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryFile>

#include <algorithm>
#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace ambrel {

// The source is left at -1, so its destructor closes nothing; the error number is copied and stays
// readable on both.
File::File(File&& other) noexcept : m_fd(std::exchange(other.m_fd, -1)), m_error(other.m_error) {}

File& File::operator=(File&& other) noexcept
{
    // Moving onto itself would otherwise close the very descriptor it is to keep.
    if (this != &other) {
        // Closing comes first, so the old file's lock is released here; an error from that close
        // is replaced by the other's number.
        close();
        m_fd = std::exchange(other.m_fd, -1);
        m_error = other.m_error;
    }
    return *this;
}

File::~File() { close(); }

int File::fail()
{
    m_error = errno;
    return m_error;
}

File File::open(const QString& name, Access access, From from, bool* created, qint64* size)
{
    int flags = access == Access::Read ? O_RDONLY : access == Access::Write ? O_WRONLY : O_RDWR;
    // From::Start adds no flag: existing content stays and writing begins at offset 0, over what
    // is there.
    if (from == From::End)
        flags |= O_APPEND;
    else if (from == From::Empty)
        flags |= O_TRUNC;
    bool made = false;
    const int fd = openRegularFile(name, flags, made, size);
    if (created)
        *created = made;
    return File(fd);
}

File File::createPrivate(const QString& name)
{
    // O_EXCL makes an existing name an error instead of reusing it, and the mode is given at
    // creation, so the file is at no moment open to other accounts.
    File f(::open(QFile::encodeName(name).constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                  0600));
    if (f.m_fd < 0)
        f.fail();
    return f;
}

qint64 File::size() const
{
    struct stat st {};
    return ::fstat(m_fd, &st) == 0 ? qint64(st.st_size) : -1;
}

bool File::lock(bool wait)
{
    // An interrupted wait is taken up again; without waiting, a lock held elsewhere ends the loop
    // as an ordinary failure, its number in error().
    while (::flock(m_fd, LOCK_EX | (wait ? 0 : LOCK_NB)) != 0) {
        if (errno != EINTR) {
            fail();
            return false;
        }
    }
    return true;
}

int File::write(const QByteArray& data)
{
    const int e = writeAll(m_fd, data);
    // Success leaves an earlier error number standing.
    m_error = e ? e : m_error;
    return e;
}

int File::writeAt(qint64 offset, const QByteArray& data)
{
    // A short write continues where it stopped: of 10 bytes at offset 50 with 4 written, the next
    // call puts 6 at offset 54.
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n =
            ::pwrite(m_fd, data.constData() + done, size_t(data.size() - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // A result of 0 sets no errno, so EIO stands in for it; going round again might never end.
        if (n <= 0)
            return n < 0 ? fail() : (m_error = EIO);
        done += n;
    }
    return 0;
}

qint64 File::readAt(qint64 offset, char* data, qint64 length) const
{
    qint64 done = 0;
    while (done < length) {
        const ssize_t n = ::pread(m_fd, data + done, size_t(length - done), off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        // Bytes read before the error are not reported, only -1.
        if (n < 0)
            return -1;
        if (n == 0)
            break;
        done += n;
    }
    return done;
}

int File::seek(qint64 offset) { return ::lseek(m_fd, off_t(offset), SEEK_SET) < 0 ? fail() : 0; }

int File::truncate(qint64 size) { return ::ftruncate(m_fd, off_t(size)) != 0 ? fail() : 0; }

int File::sync()
{
    // EINVAL: a file system (a pipe, some FUSE ones) that has nothing to sync.
    if (::fdatasync(m_fd) != 0 && errno != EINVAL)
        return fail();
    return 0;
}

int File::close()
{
    if (m_fd < 0)
        return 0;
    // Forgotten before the close, even one that fails: the number may soon belong to another file,
    // and a second close would hit that one.
    const int fd = std::exchange(m_fd, -1);
    return ::close(fd) != 0 ? fail() : 0;
}

int File::appendWhole(const QByteArray& data, qint64 sizeBefore)
{
    // With sizeBefore 100 and a 40-byte record cut short after 15, the file is 115 long and goes
    // back to 100, the position too. A failed sync is treated the same, though all bytes were
    // written.
    int e = write(data);
    if (e == 0)
        e = sync();
    // Cut back, and the next write goes where this one began (a file not
    // opened for appending keeps its place past the end otherwise).
    if (e != 0 &&
        (::ftruncate(m_fd, off_t(sizeBefore)) != 0 || ::lseek(m_fd, off_t(sizeBefore), SEEK_SET) < 0))
        qWarning("a cut record is left at the end of a file (%s)", qPrintable(systemError(errno)));
    // The caller gets the write's or sync's error, not one from cutting back.
    m_error = e ? e : m_error;
    return e;
}

SmallFile readSmallFile(const QString& name, qint64 most)
{
    SmallFile out;
    // Links are followed here, unlike in File::open().
    const int fd = ::open(QFile::encodeName(name).constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        out.error = errno;
        out.status = out.error == ENOENT ? SmallFile::Status::Missing : SmallFile::Status::OpenFailed;
        return out;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0) {
        out.error = errno;
        out.status = SmallFile::Status::OpenFailed;
    } else if (out.mode = uint(st.st_mode & 07777); !S_ISREG(st.st_mode)) {
        out.status = SmallFile::Status::NotRegular;
    } else if (st.st_size > most) {
        out.status = SmallFile::Status::TooLarge;
    } else {
        // Its size and one byte more, up to one past the limit: a file that
        // grew since fstat is seen to have grown.
        out.content.resize(qsizetype(std::min<qint64>(qint64(st.st_size), most)) + 1);
        qsizetype have = 0;
        for (;;) {
            const ssize_t n = ::read(fd, out.content.data() + have, size_t(out.content.size() - have));
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0) {
                out.error = errno;
                out.status = SmallFile::Status::ReadFailed;
                break;
            }
            have += n;
            // A full buffer ends the loop too. With a limit of 100 and a 100-byte file the buffer
            // is 101, so a 101st byte shows the limit was passed.
            if (n == 0 || have == out.content.size())
                break;
        }
        out.content.truncate(have);
        if (out.status != SmallFile::Status::ReadFailed)
            out.status = have > most ? SmallFile::Status::TooLarge : SmallFile::Status::Read;
    }
    ::close(fd);
    // A partial or oversized read hands out no bytes, so content counts only with Status::Read.
    if (out.status != SmallFile::Status::Read)
        out.content.clear();
    return out;
}

void syncFolderOf(const QString& fileName)
{
    // The name lives in the folder, so the folder itself is synced; a failure is not reported.
    const QByteArray folder = QFile::encodeName(QFileInfo(fileName).absolutePath());
    const int fd = ::open(folder.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

int removeFile(const QString& name) { return ::unlink(QFile::encodeName(name).constData()) != 0 ? errno : 0; }

int renameFile(const QString& from, const QString& to)
{
    return ::rename(QFile::encodeName(from).constData(), QFile::encodeName(to).constData()) != 0 ? errno : 0;
}

int probeWritable(const QString& folder)
{
    QTemporaryFile probe(QDir(folder).filePath(QStringLiteral(".ambrel-write-test-XXXXXX")));
    if (!probe.open())
        return EACCES;
    const int fd = int(probe.handle());
    // Cleared so that a short write, which sets no errno, comes out as EIO and not as some older
    // error.
    errno = 0;
    // Straight to the file system, so that a full one says so.
    if (::write(fd, "test", 4) != 4 || ::fsync(fd) != 0)
        return errno ? errno : EIO;
    return 0; // the probe removes itself
}

} // namespace ambrel

#pragma once

#include <QByteArray>
#include <QString>

namespace ambrel {

// A file the program writes its records to or reads back, the one door to
// the disk: opened never through a link nor waiting on a FIFO, closed when
// it goes. Errors are the system's error numbers (0: none), to be said with
// systemError().
class File {
public:
    enum class Access { Read, Write, ReadWrite };
    enum class From { Start, End, Empty }; // where writes go: as positioned, appended, or after truncation

    File() = default;
    File(File&& other) noexcept;
    File& operator=(File&& other) noexcept;
    File(const File&) = delete;
    File& operator=(const File&) = delete;
    ~File();

    // Opens a regular file, creating it when it is not there; throws IoError
    // with the system's reason. `created` tells whether this call made it,
    // `size` how long it was when opened.
    static File open(const QString& name, Access access, From from, bool* created = nullptr,
                     qint64* size = nullptr);
    // Makes a new file that must not exist yet, for its owner's eyes only
    // (a secret key); not open, with error() set, when that failed.
    static File createPrivate(const QString& name);

    bool isOpen() const { return m_fd >= 0; }
    // The error of the last call that failed.
    int error() const { return m_error; }
    // The length now; -1 when it cannot be told.
    qint64 size() const;

    // Holds the file for this process alone (an advisory lock, released at
    // close): waiting for it, or not (false when another holds it).
    bool lock(bool wait);
    // All of data, going on after interruptions.
    int write(const QByteArray& data);
    int writeAt(qint64 offset, const QByteArray& data);
    // Up to `length` bytes from offset (fewer at the end); -1 on an error.
    qint64 readAt(qint64 offset, char* data, qint64 length) const;
    int seek(qint64 offset);
    int truncate(qint64 size);
    // On the disk before this returns (a file system that cannot sync counts as done).
    int sync();
    int close();
    // The descriptor, for a QFile that reads or writes through it
    // (DontCloseHandle: this one closes it).
    int handle() const { return m_fd; }

    // A record appended whole or not at all, and on the disk before it
    // counts as written: on a failure the file is cut back to `sizeBefore`.
    // Every record file of the program is appended like this.
    int appendWhole(const QByteArray& data, qint64 sizeBefore);

private:
    explicit File(int fd) : m_fd(fd) {}
    int fail();

    int m_fd = -1;
    int m_error = 0;
};

// A small file read whole (settings, a password, a key), never waiting on a
// FIFO or a device: what it holds, or why not.
struct SmallFile {
    enum class Status { Read, Missing, OpenFailed, NotRegular, TooLarge, ReadFailed };
    Status status = Status::Missing;
    int error = 0; // with OpenFailed and ReadFailed
    QByteArray content;
    uint mode = 0; // its permission bits (0640)
    bool ownerOnly() const { return (mode & 077) == 0; }
};
SmallFile readSmallFile(const QString& name, qint64 most);

// Makes a new or renamed name in a file's folder survive a power cut.
void syncFolderOf(const QString& fileName);
// Removes a file (not a folder); 0 or the system's error number.
int removeFile(const QString& name);
// Gives a file another name in one step, over one that has it (never a copy).
int renameFile(const QString& from, const QString& to);
// Whether a file can be made, written and synced in the folder; 0 or the error.
int probeWritable(const QString& folder);

} // namespace ambrel

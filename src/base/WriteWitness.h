#pragma once

#include <QByteArray>
#include <QString>

namespace ambrel {

// Hears of every record file an output writes, once the bytes are in it. An
// output's writer has none unless one is set.
class WriteWitness {
public:
    // A log's rows come at the line's pace; every other record is rare and
    // counts on its own (a lot, a shift, a line of the trail). Marked lines
    // begin with a mark the program overwrites in place later (a queued
    // record's "delivered"): what is saved is each line with its mark as
    // maskedMarks() puts it.
    enum class Kind { Rows, Record, Marked };

    virtual ~WriteWitness() = default;
    // A range appended at `offset` (0 for a file this save began).
    virtual void wrote(const QString& fileName, qint64 offset, const QByteArray& bytes, Kind kind) = 0;
    // A file put whole in place of what the name held (a report drawn anew).
    virtual void replaced(const QString& fileName, const QByteArray& bytes) = 0;
    // A file of marked lines put whole, told by its length, lines and the
    // SHA-256 of maskedMarks() of its bytes (written a chunk at a time).
    virtual void replacedMarked(const QString& fileName, qint64 length, qint64 lines,
                                const QByteArray& sha256) = 0;
    // Told before a record file is renamed, so that a rename is never
    // silent; a rename that then fails leaves the file where it was.
    virtual void renaming(const QString& from, const QString& to) = 0;
    // A record file the program removed, done with (a journal with nothing
    // left to keep).
    virtual void removed(const QString& fileName) = 0;
    // Where the record of what was written so far stands, for a report to
    // name (empty: nowhere to name).
    virtual QString position() const { return {}; }
};

// Marked lines as they are saved: the first byte of each line (after a LF,
// or at the start when `lineStart`) as '-'. Returns whether the bytes end
// at a line's start, for the next part of the same file.
inline bool maskMarks(QByteArray& bytes, bool lineStart = true)
{
    for (qsizetype i = 0; i < bytes.size(); ++i) {
        if (lineStart)
            bytes[i] = '-';
        lineStart = bytes[i] == '\n';
    }
    return lineStart;
}

} // namespace ambrel

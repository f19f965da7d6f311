#pragma once

#include <QByteArray>
#include <QString>

namespace ambrel {

// Hears of every record file an output writes, once the bytes are in it. An
// output's writer has none unless one is set.
class WriteWitness {
public:
    // A log's rows come at the line's pace; every other record is rare and
    // counts on its own (a lot, a shift, a line of the trail).
    enum class Kind { Rows, Record };

    virtual ~WriteWitness() = default;
    // A range appended at `offset` (0 for a file this save began).
    virtual void wrote(const QString& fileName, qint64 offset, const QByteArray& bytes, Kind kind) = 0;
    // A file put whole in place of what the name held (a report drawn anew).
    virtual void replaced(const QString& fileName, const QByteArray& bytes) = 0;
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

} // namespace ambrel

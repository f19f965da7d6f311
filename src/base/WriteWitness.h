#pragma once

#include <QByteArray>
#include <QString>

namespace ambrel {

// Hears of every record file an output writes, once the bytes are in it: a
// range appended at `offset`, or a file put whole (offset 0, which starts
// the file anew). An output's writer has none unless one is set.
class WriteWitness {
public:
    virtual ~WriteWitness() = default;
    virtual void wrote(const QString& fileName, qint64 offset, const QByteArray& bytes) = 0;
    // Where the record of what was written so far stands, for a report to
    // name (empty: nowhere to name).
    virtual QString position() const { return {}; }
};

} // namespace ambrel

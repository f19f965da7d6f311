#pragma once

#include "base/WriteWitness.h"

#include <mutex>
#include <vector>

namespace ambrel {

// What every output's writers tell of their record files, handed on to the
// outputs that keep a record of writes (the audit trail's chain). The
// broker's queue writes on its own thread, so the list is guarded.
class RecordRelay : public WriteWitness {
public:
    void setKeepers(std::vector<WriteWitness*> keepers)
    {
        std::lock_guard lock(m_mutex);
        m_keepers = std::move(keepers);
    }
    void wrote(const QString& fileName, qint64 offset, const QByteArray& bytes, Kind kind) override
    {
        std::lock_guard lock(m_mutex);
        for (WriteWitness* k : m_keepers)
            k->wrote(fileName, offset, bytes, kind);
    }
    void replaced(const QString& fileName, const QByteArray& bytes) override
    {
        std::lock_guard lock(m_mutex);
        for (WriteWitness* k : m_keepers)
            k->replaced(fileName, bytes);
    }
    void replacedMarked(const QString& fileName, qint64 length, qint64 lines,
                        const QByteArray& sha256) override
    {
        std::lock_guard lock(m_mutex);
        for (WriteWitness* k : m_keepers)
            k->replacedMarked(fileName, length, lines, sha256);
    }
    void renaming(const QString& from, const QString& to) override
    {
        std::lock_guard lock(m_mutex);
        for (WriteWitness* k : m_keepers)
            k->renaming(from, to);
    }
    void removed(const QString& fileName) override
    {
        std::lock_guard lock(m_mutex);
        for (WriteWitness* k : m_keepers)
            k->removed(fileName);
    }
    QString position() const override
    {
        std::lock_guard lock(m_mutex);
        for (const WriteWitness* k : m_keepers)
            if (QString p = k->position(); !p.isEmpty())
                return p;
        return {};
    }

private:
    mutable std::recursive_mutex m_mutex;
    std::vector<WriteWitness*> m_keepers;
};

} // namespace ambrel

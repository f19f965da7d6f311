#pragma once

#include <QByteArray>
#include <QString>
#include <QtGlobal>
#include <deque>

namespace ambrel {

// The lines the link read, as they came, for a service technician chasing a
// bad cable: the time each arrived and its text. Capped by lines and by
// bytes (lines of noise may each be as long as the link reads, 4 KB): past
// either the oldest lines go, and are counted.
class LineLog {
public:
    static constexpr int DefaultCapacity = 20000;
    static constexpr qint64 MaxBytes = 4 << 20;

    struct Entry {
        qint64 timeMs = 0;
        QByteArray text; // as read, Latin-1
    };

    explicit LineLog(int capacity = DefaultCapacity) : m_capacity(std::max(1, capacity)) {}

    void add(qint64 timeMs, const QString& line);

    int size() const { return int(m_entries.size()); }
    int capacity() const { return m_capacity; }
    // Lines ever added, and dropped at the cap.
    qint64 total() const { return m_total; }
    qint64 dropped() const { return m_total - qint64(m_entries.size()); }
    // A line by its running number (1 for the first ever added); null when it
    // is no longer kept or not yet there.
    const Entry* byNumber(qint64 number) const;
    qint64 firstNumber() const { return m_total - qint64(m_entries.size()) + 1; }
    qint64 lastNumber() const { return m_total; }
    // The running number of the next line kept, after `from` (before it when
    // not forward), whose text or verdict holds `what`, ignoring case, going
    // round at the ends; 0 when none does.
    qint64 find(const QString& what, qint64 from, bool forward = true) const;

private:
    int m_capacity;
    std::deque<Entry> m_entries;
    qint64 m_total = 0;
    qint64 m_bytes = 0; // of the texts kept
};

// "23 31 2C 39 ..." : each byte as two hexadecimal digits.
QString hexText(const QByteArray& bytes);

} // namespace ambrel

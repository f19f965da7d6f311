/*
 * Keeps the newest lines in a deque whose positions map to running numbers through firstNumber(),
 * so numbers stay stable while old lines drop off the front.
 */
#include "LineLog.h"

#include "frame/StatusFrame.h"

#include <algorithm>

namespace ambrel {

void LineLog::add(qint64 timeMs, const QString& line)
{
    m_entries.push_back({timeMs, line.toLatin1()});
    m_bytes += m_entries.back().text.size();
    ++m_total;
    // The newest line stays even when it alone exceeds MaxBytes.
    while (m_entries.size() > 1 && (int(m_entries.size()) > m_capacity || m_bytes > MaxBytes)) {
        m_bytes -= m_entries.front().text.size();
        m_entries.pop_front();
    }
}

const LineLog::Entry* LineLog::byNumber(qint64 number) const
{
    const qint64 i = number - firstNumber();
    return i >= 0 && i < qint64(m_entries.size()) ? &m_entries[size_t(i)] : nullptr;
}

qint64 LineLog::find(const QString& what, qint64 from, bool forward) const
{
    const qint64 n = qint64(m_entries.size());
    if (n == 0 || what.isEmpty())
        return 0;
    const qint64 first = firstNumber();
    // From a line no longer kept, or none: from the oldest forward, the newest back.
    qint64 at = from >= first && from - first < n ? from - first : forward ? -1 : n;
    for (qint64 k = 0; k < n; ++k) {
        at = forward ? (at + 1) % n : (at - 1 + n) % n;
        const QString text = QString::fromLatin1(m_entries[size_t(at)].text);
        if (text.contains(what, Qt::CaseInsensitive) ||
            frameVerdict(text).contains(what, Qt::CaseInsensitive))
            return first + at;
    }
    return 0;
}

QString hexText(const QByteArray& bytes) { return QString::fromLatin1(bytes.toHex(' ').toUpper()); }

} // namespace ambrel

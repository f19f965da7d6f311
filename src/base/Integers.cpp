/*
 * Strict decimal parsing: a bare sign, spaces and separators are refused, and the caller's value
 * is written only on success.
 */
#include "Integers.h"

#include <cstdint>

namespace ambrel {

bool parseInt32(const QString& text, qint32& value)
{
    const qsizetype n = text.size();
    qsizetype i = 0;
    bool negative = false;
    if (i < n && (text[i] == u'+' || text[i] == u'-')) {
        negative = text[i] == u'-';
        ++i;
    }
    if (i == n)
        return false;
    qint64 magnitude = 0;
    for (; i < n; ++i) {
        const char16_t c = text[i].unicode();
        if (c < u'0' || c > u'9')
            return false;
        magnitude = magnitude * 10 + (c - u'0');
        // Tested at each digit, so endless digits cannot overflow; 2147483648 passes here because
        // it is valid after a minus.
        if (magnitude > qint64(1) << 31)
            return false;
    }
    const qint64 result = negative ? -magnitude : magnitude;
    if (result > INT32_MAX || result < INT32_MIN)
        return false;
    value = qint32(result);
    return true;
}

} // namespace ambrel

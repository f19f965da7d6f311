/*
 * Checks a line's framing, splits it into fields and stores them in a DeviceStatus through the
 * FrameFields table. decodeFrame() first copies the start state, menu item and step code to their
 * Prev members, then stores the new values, then has deriveLastKey() compare the two. The caller
 * therefore has to pass the same status from frame to frame. frameVerdict() uses the same
 * splitting and number parsing but only words the outcome and changes no state.
 */
#include "StatusFrame.h"

#include "base/Integers.h"

namespace ambrel {

namespace {
bool isBlank(QChar c) { return c.unicode() <= 32; }
} // namespace

bool isFrameValid(const QString& line)
{
    // front() and back() need a non-empty string, so the empty test has to come first.
    return !line.isEmpty() && line.front() == u'#' && line.back() == u'$';
}

QStringList splitFrameFields(const QString& line)
{
    QStringList fields;
    const qsizetype n = line.size();
    qsizetype i = 0;
    while (i < n) {
        while (i < n && isBlank(line[i]))
            ++i;
        QString field;
        if (i < n && line[i] == u'"') {
            ++i;
            while (i < n) {
                if (line[i] == u'"') {
                    // The doubled quote is tested before the closing one: "a""b" gives a"b. A
                    // quote left open runs to the end of the line.
                    if (i + 1 < n && line[i + 1] == u'"') {
                        field += u'"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += line[i++];
            }
        } else {
            const qsizetype start = i;
            while (i < n && !isBlank(line[i]) && line[i] != u',')
                ++i;
            field = line.mid(start, i - start);
        }
        fields.append(field);
        while (i < n && isBlank(line[i]))
            ++i;
        // Without a comma here the loop starts another field, so 1 2 gives two. A comma that ends
        // the line would end the loop too, so its empty field is added by hand: 1, gives 1 and an
        // empty field.
        if (i < n && line[i] == u',') {
            ++i;
            if (i == n)
                fields.append(QString());
        }
    }
    return fields;
}

bool isLongSetStep(qint32 stepCode)
{
    return stepCode == 13 || stepCode == 15 || stepCode == 17 || stepCode == 22 || stepCode == 27;
}

void deriveLastKey(DeviceStatus& s, QString& lastKey)
{
    // A changed start state wins outright: menu and step changes in the same frame are not looked
    // at.
    if (s.StartState != s.PrevStartState) {
        lastKey = QStringLiteral("Start");
        return;
    }
    if (s.MenuItem != s.PrevMenuItem) {
        lastKey = QStringLiteral("Menu");
        // A step change that comes with a menu change is part of the menu key.
        s.PrevStepCode = s.StepCode;
    }
    if (s.StepCode != s.PrevStepCode)
        lastKey = isLongSetStep(s.StepCode) ? QStringLiteral("SetLong") : QStringLiteral("SetShort");
    // Tested last, so it overrides a Set key found just above; a frame that showed Start has
    // already returned.
    if (s.MenuItem == 2 && s.SelfCheck == 0)
        lastKey = QStringLiteral("Menu");
}

namespace {
// A frame's fields without its '#' and '$', when it has all of them; else
// its fields as they are (fewer than FrameFieldCount).
QStringList frameValues(const QString& frame)
{
    QStringList f = splitFrameFields(frame);
    if (f.size() >= FrameFieldCount) {
        f[0].remove(0, 1);
        f[20].chop(1);
    }
    return f;
}
} // namespace

QString frameVerdict(const QString& line)
{
    if (line.isEmpty())
        return QStringLiteral("invalid: empty line");
    if (!isFrameValid(line)) {
        QStringList lacks;
        // A blank around the frame is what the line has, not a frame cut short.
        const QString trimmed = line.trimmed();
        if (line.front() != u'#')
            lacks << (trimmed.startsWith(u'#') ? QStringLiteral("a blank before its #")
                                               : QStringLiteral("does not start with #"));
        if (line.back() != u'$')
            lacks << (trimmed.endsWith(u'$')
                          ? QStringLiteral("a blank after its $")
                          : QStringLiteral("does not end with $ (cut short, or two lines in one)"));
        return QStringLiteral("invalid: ") + lacks.join(QStringLiteral(", "));
    }
    const QStringList f = frameValues(line);
    // The line #$ splits into the single field #$, so the field count alone cannot tell it from
    // #5$; the length of 2 does.
    if (f.size() < FrameFieldCount)
        return f.size() == 1 && line.size() == 2
                   ? QStringLiteral("valid, but no fields between # and $: not decoded (%1 needed)")
                         .arg(FrameFieldCount)
                   : QStringLiteral("valid, %1 field%2: not decoded (%3 needed)")
                         .arg(f.size())
                         .arg(f.size() == 1 ? "" : "s")
                         .arg(FrameFieldCount);
    QStringList odd;
    for (int i = 0; i < FrameFieldCount; ++i) {
        qint32 v;
        // Flags are left out because any text is a valid flag: whatever is not "1" reads as clear.
        if (!FrameFields[i].flag && !parseInt32(f[i], v))
            odd << QString::fromLatin1(FrameFields[i].name);
    }
    if (!odd.isEmpty())
        return QStringLiteral("valid, %1 not a number: kept as it was").arg(odd.join(QStringLiteral(", ")));
    return QStringLiteral("valid");
}

bool decodeFrame(const QString& frame, DeviceStatus& s, QString& lastKey)
{
    const QStringList f = frameValues(frame);
    if (f.size() < FrameFieldCount)
        return false;

    // Copied only once the field count has passed, so a refused frame leaves the status untouched.
    // A StartState that does not parse then equals its previous value and shows no key press.
    s.PrevStartState = s.StartState;
    s.PrevMenuItem = s.MenuItem;
    s.PrevStepCode = s.StepCode;

    // A number that does not parse leaves the value as it was.
    for (int i = 0; i < FrameFieldCount; ++i) {
        const FrameField& field = FrameFields[i];
        qint32 v;
        if (field.flag)
            s.*field.flag = f[i] == u"1";
        else if (!parseInt32(f[i], v))
            continue;
        else if (field.int32)
            s.*field.int32 = v;
        else
            s.*field.int64 = v;
    }

    deriveLastKey(s, lastKey);
    return true;
}

} // namespace ambrel

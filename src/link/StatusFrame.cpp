/*
 * Turns one line of text into a DeviceStatus and the name of the key inferred from it.
 * decodeFrame() splits the line, keeps the old states in the Prev members, overwrites the status
 * and lets deriveLastKey() compare the two. isFrameValid() looks only at the end marks, and
 * decodeFrame() does not call it, so the caller checks first.
 */
#include "StatusFrame.h"

#include "base/Integers.h"

namespace ambrel {

namespace {
bool isBlank(QChar c) { return c.unicode() <= 32; }
} // namespace

bool isFrameValid(const QString& line)
{
    return !line.isEmpty() && line.front() == u'#' && line.back() == u'$';
}

QStringList splitFrameFields(const QString& line)
{
    // Commas and blanks both end an unquoted field, so a b,,c gives a, b, an empty field and c.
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
                    // A doubled quote adds one quote to the field and a single one closes it;
                    // without a closing quote the field runs to the end of the line.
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
        if (i < n && line[i] == u',') {
            ++i;
            // The outer loop ends here, so the empty field after a final comma is added now.
            if (i == n)
                fields.append(QString());
        }
    }
    return fields;
}


bool isLongSetStep(qint32 stepCode)
{
    return stepCode == 13 || stepCode == 15 || stepCode == 17 || stepCode == 22 ||
           stepCode == 27;
}

void deriveLastKey(DeviceStatus& s, QString& lastKey)
{
    // A changed start state outranks the other checks; when nothing differs, lastKey keeps its
    // earlier value.
    if (s.StartState != s.PrevStartState) {
        lastKey = QStringLiteral("Start");
        return;
    }
    if (s.MenuItem != s.PrevMenuItem) {
        lastKey = QStringLiteral("Menu");
        // A step change that comes with a menu change is part of the menu key.
        s.PrevStepCode = s.StepCode;
    }
    // A change from 12 to 13 gives SetLong, one from 13 to 14 SetShort.
    if (s.StepCode != s.PrevStepCode)
        lastKey = isLongSetStep(s.StepCode) ? QStringLiteral("SetLong") : QStringLiteral("SetShort");
    if (s.MenuItem == 2 && s.SelfCheck == 0)
        lastKey = QStringLiteral("Menu");
}

bool decodeFrame(const QString& frame, DeviceStatus& s, QString& lastKey)
{
    QStringList f = splitFrameFields(frame);
    if (f.size() < FrameFieldCount)
        return false;
    // The marks # and $ are attached to the first and last numbers and must go before parsing.
    f[0].remove(0, 1);
    f[20].chop(1);

    // Copied before the new values are read, or deriveLastKey() would see no change.
    s.PrevStartState = s.StartState;
    s.PrevMenuItem = s.MenuItem;
    s.PrevStepCode = s.StepCode;

    auto take32 = [&](int index, qint32& target) {
        qint32 v;
        // A number that fails to parse leaves the earlier frame's value in place, whereas a flag
        // turns false on anything but 1.
        if (parseInt32(f[index], v))
            target = v;
    };
    auto take64 = [&](int index, qint64& target) {
        qint32 v;
        if (parseInt32(f[index], v))
            target = v;
    };
    auto flag = [&](int index) { return f[index] == QStringLiteral("1"); };

    take64(0, s.ContainerNumber);
    take32(1, s.Weight);
    take32(2, s.Tare);
    take32(3, s.WeightLimit);
    take32(4, s.FillStatus);
    s.ManualFill = flag(5);
    s.Weighing = flag(6);
    s.AutoFill = flag(7);
    s.AutoFillAborted = flag(8);
    take32(9, s.SelfCheck);
    take32(10, s.StartState);
    take32(11, s.MenuItem);
    take32(12, s.StepCode);
    take64(13, s.Duration);
    take32(14, s.SavedLimitSlot);
    take32(15, s.SavedLimit);
    take32(16, s.RawData1);
    take32(17, s.RawData2);
    take32(18, s.RawData3);
    take32(19, s.RawData4);
    take32(20, s.CalibrationWeight);

    deriveLastKey(s, lastKey);
    return true;
}

} // namespace ambrel

/*
 * Turns one device status and the name of the last key into a two-line panel view with a colour
 * and a caption. buildScreen works out the net weight, lets the key choose one view function, lets
 * selfCheckOverride replace the lines, and joins them last. Nothing is kept here between calls:
 * the pending notice comes in as an argument and goes back in the returned view, so the caller has
 * to pass it into the next call.
 */
#include "ScreenText.h"

#include <cmath>

namespace ambrel {

namespace {

QString num(qint64 v) { return QString::number(v); }

QString limitLine(const DeviceStatus& s)
{
    return QStringLiteral("Cur. limit ") + num(s.WeightLimit) + QStringLiteral("gr");
}

// Gross weight, then net: a weight of 1500 with a tare of 200 reads "1500/1300tar gr".
QString weightLine(const DeviceStatus& s, qint32 net)
{
    return num(s.Weight) + u'/' + num(net) + QStringLiteral("tar gr");
}

// Null for an item outside 4 to 11; menuView relies on that to tell the limit-changing items from
// the rest.
const char16_t* changeTitle(qint32 item)
{
    switch (item) {
    case 4: return u">Change -1000gr";
    case 5: return u">Change -100gr";
    case 6: return u">Change -10gr";
    case 7: return u">Change -1gr";
    case 8: return u">Change +1000gr";
    case 9: return u">Change +100gr";
    case 10: return u">Change +10gr";
    case 11: return u">Change +1gr";
    default: return nullptr;
    }
}

// A StartState other than 0 or 1 leaves line1 and the colour untouched, while the weights are
// still shown.
void startView(const DeviceStatus& s, qint32 net, ScreenView& v)
{
    if (s.StartState == 0) {
        v.line1 = s.AutoFillAborted ? QStringLiteral(">Aborted") : QStringLiteral(">Stopped");
        v.colour = PanelColour::Default;
    } else if (s.StartState == 1) {
        v.line1 = QStringLiteral(">STARTED");
        v.colour = PanelColour::Red;
    }
    v.line2 = weightLine(s, net);
}

void menuView(const DeviceStatus& s, qint32 net, ScreenView& v)
{
    const qint32 item = s.MenuItem;
    // The eight limit-changing items share one layout, so they are dealt with before the switch,
    // which has no cases for them.
    if (const char16_t* title = changeTitle(item)) {
        v.line1 = QString::fromUtf16(title);
        v.line2 = limitLine(s);
        return;
    }
    switch (item) {
    case 0: v.line1 = QStringLiteral(">Stopped"); break;
    case 1:
        v.line1 = QStringLiteral(">AUTOFILL");
        v.line2 = limitLine(s);
        break;
    case 2:
        v.line1 = QStringLiteral(">Weight");
        v.line2 = weightLine(s, net);
        break;
    case 3:
        v.line1 = QStringLiteral(">Tare / Untare");
        v.line2 = QStringLiteral("Cur. tare ") + num(s.Tare) + QStringLiteral("gr");
        break;
    case 12:
        v.line1 = QStringLiteral(">Save cur. lim.");
        v.line2 = limitLine(s);
        break;
    case 13:
        v.line1 = QStringLiteral(">Load saved lim.");
        v.line2 = QStringLiteral("Load ") + num(s.SavedLimit) + QStringLiteral("gr [") +
                  num(s.SavedLimitSlot) + QStringLiteral("]?");
        break;
    case 14:
        v.line1 = QStringLiteral(">RESET memory");
        v.line2 = limitLine(s);
        break;
    case 15: v.line1 = QStringLiteral(">Calibrate scale"); break;
    default: break;
    }
}

// The item and the step must agree before anything is written; a pair not listed leaves the view
// as it came in.
void setShortView(const DeviceStatus& s, qint32 net, ScreenView& v)
{
    const qint32 item = s.MenuItem;
    const qint32 step = s.StepCode;
    if (item == 0 && step == 1) {
        v.line1 = QStringLiteral(">Stopped");
        v.line2 = QStringLiteral("Not allowed");
    } else if (item == 1 && (step == 2 || s.AutoFill || s.FillStatus == 4)) {
        // A limit of zero must not reach fillPercentage, which divides by it, so a fixed text
        // takes the place of the figure.
        const QString percent =
            s.WeightLimit == 0 ? QString::fromUtf16(NoPercentage) : num(fillPercentage(net, s.WeightLimit));
        v.line1 = QStringLiteral(">AUTOFILL [") + percent + QStringLiteral("%]");
        // With weight 700, tare 200 and limit 1000, line1 reads ">AUTOFILL [50%]" and this line
        // "700 [500] tar / 1000 gr".
        v.line2 = num(s.Weight) + QStringLiteral(" [") + num(net) + QStringLiteral("] tar / ") +
                  num(s.WeightLimit) + QStringLiteral(" gr");
        v.colour = PanelColour::Red;
        // Has to follow the lines above, since it appends to line2 and takes back the red of a
        // fill still going.
        if (s.FillStatus == 4) {
            v.line2 += QStringLiteral(" Finished");
            v.colour = PanelColour::Default;
        }
    } else if (item == 3 && step == 4) {
        v.line1 = QStringLiteral(">Tare / Untare");
        v.line2 = QStringLiteral("Cur. tare ") + num(s.Tare) + QStringLiteral("gr");
    } else if (item >= 4 && item <= 11 && step == item + 1) {
        // The step is the item plus one here, from 4 with 5 up to 11 with 12. The range test also
        // ensures that changeTitle returns a title and not null.
        v.line1 = QString::fromUtf16(changeTitle(item));
        v.line2 = limitLine(s);
    } else if (item == 12 && step == 14) {
        v.line1 = QStringLiteral(">Save cur. lim.");
        v.line2 = QStringLiteral("Save ") + num(s.WeightLimit) + QStringLiteral("gr [") +
                  num(s.SavedLimitSlot) + QStringLiteral("]?");
    } else if (item == 13 && step == 16) {
        v.line1 = QStringLiteral(">Load saved lim.");
        v.line2 = QStringLiteral("Load ") + num(s.SavedLimit) + QStringLiteral("gr [") +
                  num(s.SavedLimitSlot) + QStringLiteral("]?");
    } else if (item == 14 && step == 18) {
        v.line1 = QStringLiteral(">Reset memory");
        v.line2 = QStringLiteral("Hold SET confirm");
    } else if (item == 15) {
        // Red goes with the two steps whose text gives the operator ten seconds, 19 and 24. Steps
        // 22 and 27 belong to setLongView and change nothing here.
        switch (step) {
        case 19:
            v.line1 = QStringLiteral("Step1/4 Unload");
            v.line2 = QStringLiteral("scale now (10s)");
            v.colour = PanelColour::Red;
            break;
        case 20:
            v.line1 = QStringLiteral("Step1/4 RAW DATA");
            v.line2 = num(s.RawData1) + u'/' + num(s.RawData2);
            v.colour = PanelColour::Default;
            break;
        case 21:
        case 23:
            v.line1 = QStringLiteral("Step2/4 Set");
            v.line2 = QStringLiteral("weight ") + num(s.CalibrationWeight) + QStringLiteral("gr ?");
            v.colour = PanelColour::Default;
            break;
        case 24:
            v.line1 = QStringLiteral("Step3/4 Place");
            v.line2 = num(s.CalibrationWeight) + QStringLiteral("gr now(10s)");
            v.colour = PanelColour::Red;
            break;
        case 25:
            v.line1 = QStringLiteral("Step3/4 RAW DATA");
            v.line2 = num(s.RawData3) + u'/' + num(s.RawData4);
            v.colour = PanelColour::Default;
            break;
        case 26:
            v.line1 = QStringLiteral("Step4/4 Hold Set");
            v.line2 = QStringLiteral("to save");
            v.colour = PanelColour::Default;
            break;
        default: break;
        }
    }
    // Tested after the chain and for whatever item, so the refusal replaces any lines written
    // above.
    if (step == 28) {
        v.line1 = QStringLiteral("Not allowed");
        v.line2.clear();
    }
}

void setLongView(const DeviceStatus& s, ScreenView& v)
{
    const qint32 item = s.MenuItem;
    const qint32 step = s.StepCode;
    if (item == 12 && step == 13) {
        v.line1 = QStringLiteral(">Save cur. lim.");
        v.line2 = QStringLiteral("Saved ") + num(s.WeightLimit) + QStringLiteral("gr [") +
                  num(s.SavedLimitSlot) + QStringLiteral("]");
    } else if (item == 13 && step == 15) {
        v.line1 = QStringLiteral(">Load saved lim.");
        // The figure is now WeightLimit, the limit in force, where the question in setShortView
        // showed SavedLimit.
        v.line2 = QStringLiteral("Loaded ") + num(s.WeightLimit) + QStringLiteral("gr [") +
                  num(s.SavedLimitSlot) + QStringLiteral("]");
    } else if (item == 14 && step == 17) {
        v.line1 = QStringLiteral(">Reset memory");
        v.line2 = QStringLiteral("Done !");
    } else if (item == 15 && step == 22) {
        v.line1 = QStringLiteral("Step2/4 Selected");
        v.line2 = QStringLiteral("weight at ") + num(s.CalibrationWeight) + QStringLiteral("gr");
        // Only this step raises the flag; nothing here acts on it, that is left to whoever
        // receives the view.
        v.autoSetPress = true;
    } else if (item == 15 && step == 27) {
        v.line1 = QStringLiteral("Step4/4 Finished");
        v.line2 = QStringLiteral("Calibration DONE");
    }
}

// Runs in two phases across calls. While SelfCheck is not zero, its prompt hides the key's view
// and the code is remembered; on the first call with SelfCheck back at zero, the matching notice
// is shown once. For example, a SelfCheck of 2 followed by 0 gives ">AUTOFILL Hit", and the call
// after that shows the key's view again.
void selfCheckOverride(const DeviceStatus& s, ScreenView& v)
{
    if (s.SelfCheck != 0) {
        v.line1 = QStringLiteral(">Self checking");
        v.line2 = QStringLiteral("Unload & hit SET");
        v.pendingNotice = s.SelfCheck;
        return;
    }
    switch (v.pendingNotice) {
    case 1:
        v.line1 = QStringLiteral(">Stopped");
        v.line2 = QStringLiteral("ready to work");
        break;
    case 2:
        v.line1 = QStringLiteral(">AUTOFILL Hit");
        v.line2 = QStringLiteral("SET to proceed");
        break;
    case 3:
        v.line1 = QStringLiteral(">Weight");
        v.line2 = QStringLiteral("resume weighting");
        break;
    // With nothing pending the key's view stands; a code without a notice also returns here and
    // stays pending.
    default: return;
    }
    // Cleared so that the notice does not come back on the next call.
    v.pendingNotice = 0;
}

} // namespace

qint64 fillPercentage(qint32 netWeight, qint32 weightLimit)
{
    // Widened before multiplying: a net weight of 30000000 times 100 does not fit in 32 bits.
    // weightLimit must not be zero, as an infinite or NaN quotient has no integer to convert to.
    // At a limit of 200, a net weight of 5 gives 2.5 and so 2, and 7 gives 3.5 and so 4.
    const double quotient = double(qint64(netWeight) * 100) / double(weightLimit);
    // nearbyint follows the default rounding mode, which is to nearest, ties to even.
    return qint64(std::nearbyint(quotient));
}

// The subtraction for the net weight is done unsigned because signed overflow is undefined in C++;
// a weight of -2147483648 less a tare of 1 comes out as 2147483647.
ScreenView buildScreen(const DeviceStatus& s, const QString& lastKey, qint32 pendingNotice, bool showDetails)
{
    ScreenView v;
    v.pendingNotice = pendingNotice;
    // The device computes the net weight in 32 bits and wraps.
    const qint32 net = qint32(quint32(s.Weight) - quint32(s.Tare));

    // Key names are matched exactly, case included; any other text, an empty one too, ends in "Not
    // allowed" on the second line.
    if (lastKey == QStringLiteral("Start"))
        startView(s, net, v);
    else if (lastKey == QStringLiteral("Menu"))
        menuView(s, net, v);
    else if (lastKey == QStringLiteral("SetShort"))
        setShortView(s, net, v);
    else if (lastKey == QStringLiteral("SetLong"))
        setLongView(s, v);
    else
        v.line2 = QStringLiteral("Not allowed");

    // Must come after the key's view, which it may overwrite, and before the caption, which is
    // built from the final lines.
    selfCheckOverride(s, v);

    v.caption = v.line1 + QStringLiteral("\r\n") + v.line2;
    // The details go into the caption only; line1 and line2 stay the same with or without them.
    if (showDetails)
        v.caption += QStringLiteral("\r\n#Container : ") + num(s.ContainerNumber) +
                     QStringLiteral("\r\nDuration : ") + num(s.Duration);
    return v;
}

} // namespace ambrel

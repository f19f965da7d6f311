/*
 * Turns one decoded status into what the three key buttons should show. The modes are tested in a
 * fixed order, manual fill, automatic fill, weighing, pending notice, and the first that holds
 * decides, so a status with both AutoFill and Weighing set is treated as AutoFill.
 */
#include "DeviceKeys.h"

namespace ambrel {

KeyButtons keyButtonsFor(const DeviceStatus& s, qint32 pendingNotice)
{
    KeyButtons k;
    if (s.ManualFill) {
        if (s.FillStatus == 1) {
            k.startStopCaption = QStringLiteral("Stop");
            k.startStopEnabled = true;
            k.menuEnabled = false;
            k.setEnabled = false;
        }
        // With FillStatus other than 1 the result is still empty here, so the buttons stay as
        // earlier frames left them.
        return k;
    }
    if (s.AutoFill) {
        k.startStopCaption = QStringLiteral("Abort");
        k.startStopEnabled = true;
        k.menuEnabled = false;
        k.setEnabled = true;
        return k;
    }
    if (s.Weighing) {
        k.startStopEnabled = true;
        k.menuEnabled = true;
        k.setEnabled = false;
        return k;
    }
    if (pendingNotice != 0) {
        k.startStopEnabled = false;
        k.menuEnabled = false;
        k.setEnabled = true;
        return k;
    }
    k.startStopCaption = QStringLiteral("Start");
    k.startStopEnabled = true;
    k.menuEnabled = true;
    k.setEnabled = true;
    k.resetPanelColour = s.AutoFillAborted;
    return k;
}

QString keyName(char key)
{
    switch (key) {
    case KeyStartStop: return QStringLiteral("Start/Stop");
    case KeyMenu: return QStringLiteral("Menu");
    case KeySetShort: return QStringLiteral("Set (short)");
    case KeySetLong: return QStringLiteral("Set (long)");
    default: return {};
    }
}

} // namespace ambrel

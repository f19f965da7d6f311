#pragma once

#include "frame/StatusFrame.h"

#include <QString>

namespace ambrel {

enum class PanelColour { Unchanged, Red, Default };

// The device display rebuilt from one decoded frame.
struct ScreenView {
    QString line1;
    QString line2;
    QString caption; // lines joined by CR LF, details appended when asked for
    PanelColour colour = PanelColour::Unchanged;
    qint32 pendingNotice = 0;  // the notice state after this frame
    bool autoSetPress = false; // the calibration wants a short Set press now
};

// Rounds half to even, as the device's percentage does.
qint64 fillPercentage(qint32 netWeight, qint32 weightLimit);

// Text shown in place of the fill percentage when the limit is zero.
inline constexpr char16_t NoPercentage[] = u"--";

ScreenView buildScreen(const DeviceStatus& status, const QString& lastKey, qint32 pendingNotice,
                       bool showDetails);

} // namespace ambrel

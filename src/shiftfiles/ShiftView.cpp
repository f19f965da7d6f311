/*
 * Picks the stop to ask the operator about and puts it, and the shift under way, into words. The
 * result of stopToAsk goes to stopBannerText with the present time, which matters only while the
 * stop is open. The pane's text takes its rows from shiftFigureRows, as the PDF report does.
 */
#include "ShiftView.h"

#include "ShiftPdf.h"

#include <QDateTime>

namespace ambrel {

std::optional<StopToAsk> stopToAsk(const ShiftAccount& account)
{
    const std::vector<LineStop> stops = account.stops();
    // The open stop is known by its start and comes first even if it already has a reason.
    if (const std::optional<qint64> open = account.openStop())
        for (const LineStop& s : stops)
            if (s.beginMs == *open)
                return StopToAsk{s, true};
    // Searched from the back, so that the last stop listed without a reason is found first.
    for (auto it = stops.rbegin(); it != stops.rend(); ++it)
        if (it->reason == NotGiven)
            return StopToAsk{*it, false};
    return std::nullopt;
}

QString stopBannerText(const StopToAsk& asked, qint64 nowMs)
{
    const LineStop& stop = asked.stop;
    const bool open = asked.open;
    auto clock = [](qint64 ms) {
        return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("HH:mm:ss"));
    };
    // An open stop is measured up to now: 12 minutes after its start it reads "12.0 min". A clock
    // set back gives 0.0, not a negative length.
    const qint64 lasted = (open ? nowMs : stop.endMs) - stop.beginMs;
    const QString length =
        QStringLiteral("%1 min").arg(double(std::max<qint64>(0, lasted)) / 60000.0, 0, 'f', 1);
    return open ? QStringLiteral("The line has stood since %1 (%2): why? (%3)")
                      .arg(clock(stop.beginMs), length, stop.reason)
                : QStringLiteral("The line stood from %1 to %2 (%3): why? (%4)")
                      .arg(clock(stop.beginMs), clock(stop.endMs), length, stop.reason);
}

QString shiftPaneText(const ShiftCount* shifts, const std::optional<ShiftUpdate>& now)
{
    if (!shifts)
        return QStringLiteral("Shifts are not counted: define them (Shifts...) to count them.");
    if (!now)
        return QStringLiteral(
            "Shift: no frame yet. The figures of the shift under way come with the first frame.");
    QStringList lines{QStringLiteral("The shift under way (so far):")};
    for (const auto& [name, value] :
         shiftFigureRows(now->shift, now->figures, now->cycleLearned, now->product))
        lines << QStringLiteral("%1: %2").arg(name, value);
    return lines.join(u'\n');
}

} // namespace ambrel

#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <optional>

namespace ambrel {

// A stop's reason given from afar, as the plant's broker brings it to a line
// with no one at a screen: {"stop": "<its begin, as the shift's figures give
// it>", "reason": "<one of the reasons>", "note": "<optional>"}.
struct StopReasonCommand {
    qint64 beginMs = 0;
    QString reason;
    QString note;
};

// The command a message holds, checked against the reasons the operator
// picks from; none, with the problem, for anything else.
std::optional<StopReasonCommand> parseStopReasonCommand(const QByteArray& json, const QStringList& reasons,
                                                        QString& problem);

} // namespace ambrel

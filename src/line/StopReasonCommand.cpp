/*
 * Turns a received JSON message into a stop reason, or refuses it with a text saying why. Checks
 * run from the outside in: JSON form, known keys, value types, the time, then the reason and the
 * note. The first that fails ends the parse, so a caller never gets a partly filled command.
 */
#include "StopReasonCommand.h"

#include <QDateTime>
#include <QJsonDocument>
#include <QJsonObject>

namespace ambrel {

namespace {

// Text from outside goes into the records only as plain, short words.
bool plainText(const QString& text, int longest)
{
    if (text.size() > longest)
        return false;
    for (const QChar c : text)
        if (c.category() == QChar::Other_Control || c.category() == QChar::Other_Format)
            return false;
    return true;
}

} // namespace

std::optional<StopReasonCommand> parseStopReasonCommand(const QByteArray& json, const QStringList& reasons,
                                                        QString& problem)
{
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) {
        problem = QStringLiteral("not a JSON object");
        return std::nullopt;
    }
    const QJsonObject o = doc.object();
    // A misspelt key such as "notes" is refused here instead of being silently dropped.
    for (auto it = o.begin(); it != o.end(); ++it)
        if (it.key() != u"stop" && it.key() != u"reason" && it.key() != u"note") {
            problem = QStringLiteral("an unknown key");
            return std::nullopt;
        }
    if (!o.value(u"stop").isString() || !o.value(u"reason").isString() ||
        (o.contains(u"note") && !o.value(u"note").isString())) {
        problem = QStringLiteral("\"stop\" and \"reason\" are texts, \"note\" too when given");
        return std::nullopt;
    }
    const QDateTime begin = QDateTime::fromString(o.value(u"stop").toString(), Qt::ISODateWithMs);
    // A time without an offset parses as local time and would depend on this computer's zone.
    // "1970-01-01T02:00:00.500+01:00" gives 3600500.
    if (!begin.isValid() || begin.timeSpec() == Qt::LocalTime) {
        problem =
            QStringLiteral("\"stop\" is the stop's begin with its offset, as the shift's figures give it");
        return std::nullopt;
    }
    StopReasonCommand c;
    c.beginMs = begin.toMSecsSinceEpoch();
    c.reason = o.value(u"reason").toString();
    // A missing note becomes empty. Trimming comes before the check below, so outer blanks and
    // line ends neither count towards the 200 nor cause a refusal.
    c.note = o.value(u"note").toString().trimmed();
    // The match is exact, including letter case and blanks.
    if (!reasons.contains(c.reason)) {
        problem = QStringLiteral("the reason is not one of the stop reasons");
        return std::nullopt;
    }
    if (!plainText(c.note, 200)) {
        problem = QStringLiteral("the note is longer than 200 characters or holds control characters");
        return std::nullopt;
    }
    problem.clear();
    return c;
}

} // namespace ambrel

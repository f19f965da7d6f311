#pragma once

#include "settings/IniFile.h"

#include <QString>
#include <variant>
#include <vector>

namespace ambrel {

// One setting as the window's Settings.ini and the recorder's command line
// both know it: its key in its section is its one name, the option being
// the key's words in lower case joined by dashes after the section's prefix
// ([Publish] FramesPerSecond is --mqtt-frames-per-second). Its check (a
// number's range) and its default (the settings' own) serve both.
template <class Settings>
struct SettingRow {
    const char* key;
    std::variant<int Settings::*, QString Settings::*> member;
    int low = 0, high = 0;             // a number's range
    const char* help = nullptr;        // for --help
    const char* valueName = nullptr;   // "N", "FILE", "NAME"
    const char* olderOption = nullptr; // the name the option had before, still taken
};

// "mqtt-" and "FramesPerSecond": "mqtt-frames-per-second".
inline QString settingOption(const char* prefix, const char* key)
{
    QString out = QString::fromLatin1(prefix);
    for (const char* c = key; *c; ++c) {
        if (*c >= 'A' && *c <= 'Z' && c != key)
            out += u'-';
        out += QChar(*c).toLower();
    }
    return out;
}

// A number's check, in the words both front ends use: empty when it holds.
template <class Settings>
QString settingRangeProblem(const SettingRow<Settings>& row, const QString& text, int& value)
{
    bool ok = false;
    value = text.trimmed().toInt(&ok);
    if (ok && value >= row.low && value <= row.high)
        return {};
    return QStringLiteral("not a whole number from %1 to %2").arg(row.low).arg(row.high);
}

// The rows of a section of Settings.ini into `s`: an absent key keeps what
// `s` holds, a number out of its range is named in `problems` and keeps it too.
template <class Settings>
void readSettingRows(const IniFile& ini, const QString& section,
                     const std::vector<SettingRow<Settings>>& rows, Settings& s, QStringList* problems)
{
    for (const SettingRow<Settings>& row : rows) {
        if (const auto* number = std::get_if<int Settings::*>(&row.member))
            s.*(*number) = readIntOr(ini, section, row.key, s.*(*number), row.low, row.high, problems);
        else if (ini.hasKey(section, QString::fromLatin1(row.key)))
            s.*std::get<QString Settings::*>(row.member) = ini.readText(section, row.key, "");
    }
}

template <class Settings>
void writeSettingRow(IniFile& ini, const QString& section, const SettingRow<Settings>& row, const Settings& s)
{
    if (const auto* number = std::get_if<int Settings::*>(&row.member))
        ini.writeString(section, QString::fromLatin1(row.key), QString::number(s.*(*number)));
    else
        ini.writeString(section, QString::fromLatin1(row.key),
                        quotedSetting(s.*std::get<QString Settings::*>(row.member)));
}

template <class Settings>
const SettingRow<Settings>& settingRow(const std::vector<SettingRow<Settings>>& rows, const char* key)
{
    for (const SettingRow<Settings>& row : rows)
        if (qstrcmp(row.key, key) == 0)
            return row;
    qFatal("no setting %s", key);
}

} // namespace ambrel

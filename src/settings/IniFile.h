#pragma once

#include "base/Errors.h"

#include <QHash>
#include <QString>
#include <QStringList>
#include <vector>

namespace ambrel {

// An INI file held in memory: sections and keys in first-seen order, comments
// kept, names matched without regard to letter case. save() rewrites the whole
// file with CR LF line ends, replacing it atomically.
//
// A file that is not valid UTF-8 was written by an older 8-bit program: it is
// read as Latin-1 and written back so, leaving its other lines as they were.
class IniFile {
public:
    // No settings file comes near this; a larger one is not read.
    static constexpr qint64 MaxFileBytes = 1024 * 1024;

    IniFile();
    // Reads the file when it exists. Only a regular file up to MaxFileBytes is
    // read; anything else leaves the content empty and sets readError().
    explicit IniFile(const QString& fileName);

    void parse(const QByteArray& content);
    QByteArray serialize() const;
    // Why the file could not be read (empty when it was read or is absent).
    QString readError() const { return m_readError; }
    // SettingsError with readError() when the file could not be read.
    void checkRead() const;

    bool hasSection(const QString& section) const { return findSection(section) != nullptr; }
    bool hasKey(const QString& section, const QString& key) const;
    QString readString(const QString& section, const QString& key, const QString& defaultValue) const;
    void writeString(const QString& section, const QString& key, const QString& value);

    // A key's value by the settings reading rules: the default when absent,
    // surrounding quotes stripped, then converted (SettingsError when it does not).
    QString readText(const QString& section, const char* key, const char* defaultValue) const;
    qint32 readInt(const QString& section, const char* key, const char* defaultValue) const;
    bool readBool(const QString& section, const char* key, const char* defaultValue) const;

    // Throws IoError with the reason when the file cannot be written. A file
    // that could not be read is not replaced, so none of it is lost.
    void save() const;

private:
    struct Entry {
        QString key;   // empty for a comment
        QString value; // the comment's text for a comment
        bool comment = false;
    };
    struct Section {
        QString name;
        std::vector<Entry> entries;
        QHash<QString, size_t> keys; // folded key name -> entry
    };

    Section* findSection(const QString& name);
    const Section* findSection(const QString& name) const;
    Section& addSection(const QString& name);

    QString m_fileName;
    QString m_readError;
    bool m_latin1 = false;                 // read from a file that was not UTF-8
    std::vector<Section> m_sections;       // a nameless first section holds lines before any header
    QHash<QString, size_t> m_sectionIndex; // folded section name -> section
};

// A text of two or more characters between two double or two single quotes loses them.
QString stripQuotes(const QString& text);
// A settings error for the user: its message, then for a value where it
// stands, what is in force meanwhile and how to mend it.
QString settingsErrorText(const SettingsError& e);
// Throws SettingsError with the user's message when the text does not convert.
qint32 settingToInt(const QString& text);
bool settingToBool(const QString& text);
// For the sections the program added: a key whose value does not convert, or
// lies outside [low, high], takes its design value and is named in
// `problems` ("[Publish] FillsPerSecond=2e3: ..."); the other keys are read
// as they stand.
qint32 readIntOr(const IniFile& ini, const QString& section, const char* key, qint32 byDefault, qint32 low,
                 qint32 high, QStringList* problems);
bool readBoolOr(const IniFile& ini, const QString& section, const char* key, bool byDefault,
                QStringList* problems);
inline QString boolSetting(bool value) { return value ? QStringLiteral("-1") : QStringLiteral("0"); }
inline QString quotedSetting(const QString& text) { return u'"' + text + u'"'; }

} // namespace ambrel

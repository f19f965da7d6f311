/*
 * Parses INI text into sections of ordered entries, answers typed lookups and writes the result
 * back. Each section keeps its entries in a vector, with a hash from folded key name to position,
 * and the sections are indexed the same way, so order survives while lookups stay quick. A failed
 * read is held in m_readError instead of being thrown by the constructor; checkRead() and save()
 * turn it into an exception. readInt() and readBool() go through readText() and readString() and
 * throw on a bad value, while readIntOr() and readBoolOr() fall back to a default and report the
 * problem.
 */
#include "IniFile.h"

#include <QFileInfo>

#include "base/Integers.h"
#include "platform/File.h"
#include "platform/OutputFiles.h"

#include <QFile>
#include <QSaveFile>
#include <QStringDecoder>
#include <QStringEncoder>

#include <cerrno>
#include <cstring>

namespace ambrel {

namespace {

// Drops every character up to code 32 at both ends, so tabs and the CR left by splitting CR LF
// text at LF go as well as spaces.
QString strip(const QString& s)
{
    qsizetype b = 0;
    qsizetype e = s.size();
    while (b < e && s[b].unicode() <= 32)
        ++b;
    while (e > b && s[e - 1].unicode() <= 32)
        --e;
    return s.mid(b, e - b);
}

// Both indexes hold folded names, so each insert and lookup must pass through here; a raw name
// would miss its entry.
QString folded(const QString& name) { return name.toCaseFolded(); }

// Reads a settings file without ever blocking or growing without bound: a
// FIFO, a device or a link to one is refused, and so is a file no settings
// file would reach. Returns the reason when the file could not be read.
QString readSettingsBytes(const QString& fileName, QByteArray& content, bool& exists)
{
    // The size limit is handed to the reader, and its status then separates an absent file, which
    // is no error, from one that is there but unusable.
    const SmallFile f = readSmallFile(fileName, IniFile::MaxFileBytes);
    exists = f.status != SmallFile::Status::Missing;
    content = f.content;
    switch (f.status) {
    case SmallFile::Status::Read:
    case SmallFile::Status::Missing: return {};
    case SmallFile::Status::NotRegular: return QStringLiteral("not a regular file");
    case SmallFile::Status::TooLarge:
        return QStringLiteral("larger than %1 bytes").arg(IniFile::MaxFileBytes);
    case SmallFile::Status::OpenFailed:
    case SmallFile::Status::ReadFailed: break;
    }
    // Only the two failed states reach this line; for them the reason is the system's own error
    // text.
    return systemError(f.error);
}

} // namespace

IniFile::IniFile() : m_sections(1) {}

// A failed read does not throw here: the object stays usable with one empty section and the reason
// in m_readError. An absent file looks the same but has no reason, so save() may create it.
IniFile::IniFile(const QString& fileName) : m_fileName(fileName), m_sections(1)
{
    QByteArray content;
    bool exists = false;
    m_readError = readSettingsBytes(fileName, content, exists);
    if (m_readError.isEmpty() && exists)
        parse(content);
}

// For callers that must not go on with defaults when the file is there but could not be read.
void IniFile::checkRead() const
{
    if (!m_readError.isEmpty())
        throw SettingsError(QStringLiteral("Cannot read \"%1\": %2").arg(m_fileName, m_readError));
}

// The caller must have found no such section first, as a second one would take over the index
// entry. The returned reference holds only until the next section is added, since the vector may
// move its elements.
IniFile::Section& IniFile::addSection(const QString& name)
{
    // The size before push_back is the position the new section will get, so the index entry has
    // to come first.
    m_sectionIndex.insert(folded(name), m_sections.size());
    m_sections.push_back({name, {}, {}});
    return m_sections.back();
}

// Replaces whatever was held. Blank lines are dropped, and serialize() puts one between sections
// instead. A header seen twice continues the first section of that name, so its later keys join
// the earlier ones.
void IniFile::parse(const QByteArray& content)
{
    m_sections.clear();
    m_sectionIndex.clear();
    // The section for lines before any header is not entered in m_sectionIndex, so findSection()
    // does not reach it through its empty name.
    m_sections.push_back({});
    QStringDecoder utf8(QStringDecoder::Utf8);
    QString text = utf8(content);
    // The decoder knows of invalid bytes only once the conversion to QString above has run. One
    // bad sequence is enough to read the whole content again as Latin-1, where every byte is a
    // character.
    m_latin1 = utf8.hasError();
    if (m_latin1)
        text = QString::fromLatin1(content);
    // A position rather than a pointer is carried from line to line, because addSection() can move
    // the sections in memory.
    size_t current = 0;
    for (const QString& raw : text.split(u'\n')) {
        const QString line = strip(raw);
        if (line.isEmpty())
            continue;
        Section* section = &m_sections[current];
        if (line.startsWith(u';')) {
            section->entries.push_back({QString(), line, true});
        } else if (line.startsWith(u'[') && line.endsWith(u']')) {
            const QString name = strip(line.mid(1, line.size() - 2));
            if (const Section* known = findSection(name))
                current = size_t(known - m_sections.data());
            else {
                addSection(name);
                current = m_sections.size() - 1;
            }
        } else {
            // Only the first equals sign divides: "a = b = c" gives key "a" and value "b = c". A
            // line without one becomes a key with an empty value, so "Foo" is written back as
            // "Foo=".
            const qsizetype eq = line.indexOf(u'=');
            const QString key = strip(eq < 0 ? line : line.left(eq));
            const QString value = eq < 0 ? QString() : strip(line.mid(eq + 1));
            // The first of two equal keys is the one that counts.
            const QString k = folded(key);
            // A later duplicate is left out of the entries too, so serialize() does not write it.
            if (!section->keys.contains(k)) {
                section->keys.insert(k, section->entries.size());
                section->entries.push_back({key, value, false});
            }
        }
    }
}

// Entries come out in stored order, each comment as its own text. The nameless first section is
// skipped while it is empty, but a named section keeps its header even without keys.
QByteArray IniFile::serialize() const
{
    QString out;
    bool first = true;
    for (const Section& s : m_sections) {
        if (s.name.isEmpty() && s.entries.empty())
            continue;
        if (!first)
            out += QStringLiteral("\r\n");
        first = false;
        // The first section is recognised by its position, not by its name, and gets no header
        // line.
        if (&s != &m_sections.front())
            out += u'[' + s.name + QStringLiteral("]\r\n");
        for (const Entry& e : s.entries)
            out += (e.comment ? e.value : e.key + u'=' + e.value) + QStringLiteral("\r\n");
    }
    if (m_latin1) {
        // Back in the encoding it came in, unless a value of ours cannot be put so.
        QStringEncoder latin1(QStringEncoder::Latin1);
        // A character beyond U+00FF, such as the euro sign, makes the encoder report an error; the
        // whole text then goes out as UTF-8 and is read as UTF-8 next time.
        QByteArray bytes = latin1(out);
        if (!latin1.hasError())
            return bytes;
    }
    return out.toUtf8();
}

// Null when there is no such section. The pointer holds only until a section is added or the text
// is parsed again.
IniFile::Section* IniFile::findSection(const QString& name)
{
    const auto it = m_sectionIndex.constFind(folded(name));
    return it == m_sectionIndex.cend() ? nullptr : &m_sections[*it];
}

const IniFile::Section* IniFile::findSection(const QString& name) const
{
    // The cast is sound because the other overload changes nothing; it only lacks const so that it
    // can return a writable section.
    return const_cast<IniFile*>(this)->findSection(name);
}

// The default stands in for an absent section or key only; a key present with nothing after its
// equals sign gives an empty text.
QString IniFile::readString(const QString& section, const QString& key, const QString& defaultValue) const
{
    if (const Section* s = findSection(section)) {
        const auto it = s->keys.constFind(folded(key));
        if (it != s->keys.cend())
            return s->entries[*it].value;
    }
    return defaultValue;
}

bool IniFile::hasKey(const QString& section, const QString& key) const
{
    const Section* s = findSection(section);
    return s && s->keys.contains(folded(key));
}

QString IniFile::readText(const QString& section, const char* key, const char* defaultValue) const
{
    return stripQuotes(readString(section, QString::fromLatin1(key), QString::fromLatin1(defaultValue)));
}

// The default is a text and takes the same path as a stored value, so it must convert too. The
// error is thrown again with file, section and key, which settingsErrorText() needs to say where
// the value stands.
qint32 IniFile::readInt(const QString& section, const char* key, const char* defaultValue) const
{
    try {
        return settingToInt(readText(section, key, defaultValue));
    } catch (const SettingsError& e) {
        throw SettingsError(e.message(), m_fileName, section, QString::fromLatin1(key));
    }
}

bool IniFile::readBool(const QString& section, const char* key, const char* defaultValue) const
{
    try {
        return settingToBool(readText(section, key, defaultValue));
    } catch (const SettingsError& e) {
        throw SettingsError(e.message(), m_fileName, section, QString::fromLatin1(key));
    }
}

QString settingsErrorText(const SettingsError& e)
{
    // An error without a key has no place in a file, so its message is all there is to show.
    if (e.key().isEmpty())
        return e.message();
    // The advice at the end is chosen by the message's last word: settingToBool() ends its text
    // with "boolean." and any other message gets the whole number advice. Changing that wording
    // there changes the advice here.
    return QStringLiteral("%1\n\nIn %2, section [%3], key %4. The settings read before it are in force; it "
                          "and those after it keep their first-start values, and the file keeps what it "
                          "holds for them. Give it %5 in the file (or remove the line for its default): "
                          "until then this message comes at every start.")
        .arg(e.message(), QFileInfo(e.file()).fileName(), e.section(), e.key(),
             e.message().endsWith(QStringLiteral("boolean.")) ? QStringLiteral("-1 or 0 (true or false)")
                                                              : QStringLiteral("a whole number"));
}

// An existing key keeps its place and its spelling, and only the value changes. A new key goes to
// the end of its section, and a new section to the end of the file. Nothing reaches the disk
// before save().
void IniFile::writeString(const QString& section, const QString& key, const QString& value)
{
    Section* s = findSection(section);
    if (!s)
        s = &addSection(section);
    const QString k = folded(key);
    const auto it = s->keys.constFind(k);
    if (it != s->keys.cend()) {
        s->entries[*it].value = value;
        return;
    }
    s->keys.insert(k, s->entries.size());
    s->entries.push_back({key, value, false});
}

void IniFile::save() const
{
    // Written beside the old file and renamed over it, so a failed save never
    // leaves a truncated file behind.
    if (!m_readError.isEmpty())
        throw IoError(QStringLiteral("Cannot write \"%1\": %2").arg(m_fileName, m_readError));
    // After a failed read the content in memory is empty, which is why the check above must come
    // before the file is opened.
    QSaveFile file(m_fileName);
    // In a folder the user may not write to, a writable file is rewritten in place.
    file.setDirectWriteFallback(true);
    const QByteArray content = serialize();
    // The order matters: commit() puts the new content in place, so it runs only after every byte
    // was accepted.
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit())
        throw IoError(QStringLiteral("Cannot write \"%1\": %2").arg(m_fileName, file.errorString()));
}

// One pair goes, so doubled quotes lose just the outer ones, and a text opening with one kind and
// closing with the other stays whole. The length test comes first because front() needs a
// character, and a lone quote would otherwise match itself.
QString stripQuotes(const QString& text)
{
    if (text.size() >= 2 && text.front() == text.back() && (text.front() == u'"' || text.front() == u'\''))
        return text.mid(1, text.size() - 2);
    return text;
}

qint32 settingToInt(const QString& text)
{
    qint32 v;
    if (!parseInt32(text, v))
        throw SettingsError(QStringLiteral("\"%1\" is an invalid integer").arg(text));
    return v;
}

// Numbers are tried before words: "0" is false and any other whole number, such as "-1" or "1", is
// true.
bool settingToBool(const QString& text)
{
    bool isNumber = false;
    const qlonglong n = text.toLongLong(&isNumber);
    if (isNumber)
        return n != 0;
    if (text.compare(QStringLiteral("true"), Qt::CaseInsensitive) == 0)
        return true;
    if (text.compare(QStringLiteral("false"), Qt::CaseInsensitive) == 0)
        return false;
    throw SettingsError(QStringLiteral("\"%1\" is not a valid boolean.").arg(text));
}

// An absent key and an empty value both give byDefault without a report. Otherwise the value must
// convert and lie within both bounds, low and high included. byDefault itself is not checked
// against them.
qint32 readIntOr(const IniFile& ini, const QString& section, const char* key, qint32 byDefault, qint32 low,
                 qint32 high, QStringList* problems)
{
    const QString text = stripQuotes(ini.readString(section, QString::fromLatin1(key), QString()).trimmed());
    qint32 v = 0;
    if (text.isEmpty() || (parseInt32(text, v) && v >= low && v <= high))
        return text.isEmpty() ? byDefault : v;
    // `problems` may be null when the caller wants no report; the default is used either way.
    if (problems)
        problems->append(QStringLiteral("[%1] %2=%3: not a whole number from %4 to %5; %6 is used")
                             .arg(section, QString::fromLatin1(key), text)
                             .arg(low)
                             .arg(high)
                             .arg(byDefault));
    return byDefault;
}

bool readBoolOr(const IniFile& ini, const QString& section, const char* key, bool byDefault,
                QStringList* problems)
{
    const QString text = stripQuotes(ini.readString(section, QString::fromLatin1(key), QString()).trimmed());
    if (text.isEmpty())
        return byDefault;
    try {
        // The strict conversion decides, and its exception ends here as a line in `problems`, so
        // one bad key does not stop the reading of the others.
        return settingToBool(text);
    } catch (const SettingsError&) {
        if (problems)
            problems->append(QStringLiteral("[%1] %2=%3: neither true nor false; %4 is used")
                                 .arg(section, QString::fromLatin1(key), text,
                                      byDefault ? QStringLiteral("true") : QStringLiteral("false")));
        return byDefault;
    }
}

} // namespace ambrel

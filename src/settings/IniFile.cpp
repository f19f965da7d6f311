#include "IniFile.h"

#include "link/StatusFrame.h"
#include "log/CsvWriter.h"

#include <QFile>
#include <QSaveFile>

namespace ambrel {

namespace {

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

bool sameName(const QString& a, const QString& b) { return a.compare(b, Qt::CaseInsensitive) == 0; }

} // namespace

IniFile::IniFile() : m_sections(1) {}

IniFile::IniFile(const QString& fileName) : m_fileName(fileName), m_sections(1)
{
    QFile file(fileName);
    if (file.open(QIODevice::ReadOnly))
        parse(file.readAll());
}

void IniFile::parse(const QByteArray& content)
{
    m_sections.clear();
    m_sections.push_back({});
    Section* current = &m_sections.back();
    const QString text = QString::fromUtf8(content);
    for (const QString& raw : text.split(u'\n')) {
        const QString line = strip(raw);
        if (line.isEmpty())
            continue;
        if (line.startsWith(u';')) {
            current->entries.push_back({QString(), line, true});
        } else if (line.startsWith(u'[') && line.endsWith(u']')) {
            const QString name = strip(line.mid(1, line.size() - 2));
            current = findSection(name);
            if (!current) {
                m_sections.push_back({name, {}});
                current = &m_sections.back();
            }
        } else {
            const qsizetype eq = line.indexOf(u'=');
            const QString key = strip(eq < 0 ? line : line.left(eq));
            const QString value = eq < 0 ? QString() : strip(line.mid(eq + 1));
            bool known = false;
            for (const Entry& e : current->entries)
                known = known || (!e.comment && sameName(e.key, key));
            if (!known)
                current->entries.push_back({key, value, false});
        }
    }
}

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
        if (&s != &m_sections.front())
            out += u'[' + s.name + QStringLiteral("]\r\n");
        for (const Entry& e : s.entries)
            out += (e.comment ? e.value : e.key + u'=' + e.value) + QStringLiteral("\r\n");
    }
    return out.toUtf8();
}

IniFile::Section* IniFile::findSection(const QString& name)
{
    for (size_t i = 1; i < m_sections.size(); ++i)
        if (sameName(m_sections[i].name, name))
            return &m_sections[i];
    return nullptr;
}

const IniFile::Section* IniFile::findSection(const QString& name) const
{
    return const_cast<IniFile*>(this)->findSection(name);
}

QString IniFile::readString(const QString& section, const QString& key,
                            const QString& defaultValue) const
{
    if (const Section* s = findSection(section))
        for (const Entry& e : s->entries)
            if (!e.comment && sameName(e.key, key))
                return e.value;
    return defaultValue;
}

QString IniFile::readText(const QString& section, const char* key, const char* defaultValue) const
{
    return stripQuotes(readString(section, QString::fromLatin1(key), QString::fromLatin1(defaultValue)));
}

qint32 IniFile::readInt(const QString& section, const char* key, const char* defaultValue) const
{
    return settingToInt(readText(section, key, defaultValue));
}

bool IniFile::readBool(const QString& section, const char* key, const char* defaultValue) const
{
    return settingToBool(readText(section, key, defaultValue));
}

void IniFile::writeString(const QString& section, const QString& key, const QString& value)
{
    Section* s = findSection(section);
    if (!s) {
        m_sections.push_back({section, {}});
        s = &m_sections.back();
    }
    for (Entry& e : s->entries) {
        if (!e.comment && sameName(e.key, key)) {
            e.value = value;
            return;
        }
    }
    s->entries.push_back({key, value, false});
}

void IniFile::save() const
{
    // Written beside the old file and renamed over it, so a failed save never
    // leaves a truncated file behind.
    QSaveFile file(m_fileName);
    const QByteArray content = serialize();
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size() || !file.commit())
        throw IoError(QStringLiteral("Cannot write \"%1\": %2").arg(m_fileName, file.errorString()));
}

QString stripQuotes(const QString& text)
{
    if (text.size() >= 2 && text.front() == text.back() &&
        (text.front() == u'"' || text.front() == u'\''))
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

} // namespace ambrel

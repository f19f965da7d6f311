#pragma once

#include <QString>
#include <stdexcept>

namespace ambrel {

// A failure the user is told about, with its message.
class AppError : public std::runtime_error {
public:
    explicit AppError(const QString& message) : std::runtime_error(message.toStdString()) {}
    QString message() const { return QString::fromStdString(what()); }
};

// A file input/output failure, carrying the operating system's reason.
class IoError : public AppError {
public:
    using AppError::AppError;
};

// A settings value that does not convert to the type its key needs, or a
// settings file that cannot be read. A value's error says where it stands.
class SettingsError : public AppError {
public:
    using AppError::AppError;
    SettingsError(const QString& message, QString file, QString section, QString key)
        : AppError(message), m_file(std::move(file)), m_section(std::move(section)), m_key(std::move(key))
    {
    }
    const QString& file() const { return m_file; }
    const QString& section() const { return m_section; }
    const QString& key() const { return m_key; }

private:
    QString m_file, m_section, m_key;
};

} // namespace ambrel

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
// settings file that cannot be read.
class SettingsError : public AppError {
public:
    using AppError::AppError;
};

} // namespace ambrel

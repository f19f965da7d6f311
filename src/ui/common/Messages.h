#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <optional>

class QWidget;

namespace ambrel {

// Shows a modal message box to the user. Tests put a recorder in its place.
void showMessage(QWidget* parent, const QString& text);
void setMessageSink(std::function<void(const QString&)> sink);

// Asks the user to pick one of the answers (buttons, the first one the
// default); returns its index, or -1 when the box was closed without one.
// Tests put an answerer in its place.
int askUser(QWidget* parent, const QString& text, const QStringList& answers);
void setQuestionSink(std::function<int(const QString&, const QStringList&)> sink);

// The folder dialog; an empty text when the user cancels. Tests put a chooser in its place.
QString chooseFolder(QWidget* parent, const QString& caption, const QString& start);
void setFolderChooser(std::function<QString()> chooser);

// The file dialog: files to open (several), or one file to save to; empty when
// the user cancels. Tests put a chooser in its place.
QStringList chooseFiles(QWidget* parent, const QString& caption, const QString& filter, bool open);
void setFileChooser(std::function<QStringList(bool open)> chooser);

// Asks for a line of text (hidden as it is typed when `secret`); nothing when
// the user cancels. Tests put an answerer in its place.
std::optional<QString> askText(QWidget* parent, const QString& text, const QString& start,
                               bool secret = false);
void setTextAnswerer(std::function<std::optional<QString>(const QString& text)> answerer);

} // namespace ambrel

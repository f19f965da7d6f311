/*
 * Puts the program's modal dialogs behind plain functions, each of which first looks for a
 * replacement function and opens the real Qt dialog only when none is set. The replacements live
 * in function-local statics, shared by the whole process and reached through accessors that return
 * a reference, so a setter simply assigns to them. Setting an empty function brings the real
 * dialog back.
 */
#include "ui/common/Messages.h"

#include <QFileDialog>
#include <QInputDialog>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace ambrel {

namespace {
// A static inside the function is built at the first call, so a setter works even when it runs
// during the start-up of another source file.
std::function<void(const QString&)>& sink()
{
    static std::function<void(const QString&)> s;
    return s;
}
std::function<int(const QString&, const QStringList&)>& questionSink()
{
    static std::function<int(const QString&, const QStringList&)> s;
    return s;
}
std::function<QString()>& folderChooser()
{
    static std::function<QString()> s;
    return s;
}
std::function<QStringList(bool)>& fileChooser()
{
    static std::function<QStringList(bool)> s;
    return s;
}
std::function<std::optional<QString>(const QString&)>& textAnswerer()
{
    static std::function<std::optional<QString>(const QString&)> s;
    return s;
}
} // namespace

void setTextAnswerer(std::function<std::optional<QString>(const QString&)> answerer)
{
    textAnswerer() = std::move(answerer);
}

// A replacement sees only the question; start and secret shape the real dialog alone.
std::optional<QString> askText(QWidget* parent, const QString& text, const QString& start, bool secret)
{
    if (textAnswerer())
        return textAnswerer()(text);
    // Tells a cancelled dialog from an empty line that was accepted: the first gives nullopt, the
    // second an empty string.
    bool ok = false;
    const QString answer =
        QInputDialog::getText(parent, QStringLiteral("Ambrel Data logger"), text,
                              secret ? QLineEdit::Password : QLineEdit::Normal, start, &ok);
    return ok ? std::optional(answer) : std::nullopt;
}

void setFileChooser(std::function<QStringList(bool)> chooser) { fileChooser() = std::move(chooser); }

QStringList chooseFiles(QWidget* parent, const QString& caption, const QString& filter, bool open)
{
    if (fileChooser())
        return fileChooser()(open);
    if (open)
        return QFileDialog::getOpenFileNames(parent, caption, QString(), filter);
    const QString name = QFileDialog::getSaveFileName(parent, caption, QString(), filter);
    // A cancelled save becomes an empty list, not a list holding one empty name, so callers can
    // test isEmpty() in both modes.
    return name.isEmpty() ? QStringList() : QStringList{name};
}

void setMessageSink(std::function<void(const QString&)> s) { sink() = std::move(s); }
void setQuestionSink(std::function<int(const QString&, const QStringList&)> s)
{
    questionSink() = std::move(s);
}
void setFolderChooser(std::function<QString()> chooser) { folderChooser() = std::move(chooser); }

void showMessage(QWidget* parent, const QString& text)
{
    if (sink()) {
        sink()(text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Ambrel-Data-logger"), text, QMessageBox::Ok, parent);
    // Without this Qt guesses the format, and a text holding something like <b> could be shown as
    // markup.
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

int askUser(QWidget* parent, const QString& text, const QStringList& answers)
{
    if (questionSink())
        return questionSink()(text, answers);
    QMessageBox box(QMessageBox::Warning, QStringLiteral("Ambrel-Data-logger"), text, QMessageBox::NoButton,
                    parent);
    box.setTextFormat(Qt::PlainText);
    QList<QPushButton*> buttons;
    for (const QString& a : answers)
        buttons << box.addButton(a, QMessageBox::AcceptRole);
    // front() must not be called on an empty list.
    if (!buttons.isEmpty())
        box.setDefaultButton(buttons.front());
    // Escape and the title bar's close button answer nothing.
    box.addButton(QMessageBox::Cancel)->hide();
    box.exec();
    // The buttons share one role, so the answer is found by pointer. With the answers Yes and No,
    // clicking No gives 1; Escape reports the hidden Cancel button, which is not in the list, and
    // gives -1.
    return int(buttons.indexOf(qobject_cast<QPushButton*>(box.clickedButton())));
}

QString chooseFolder(QWidget* parent, const QString& caption, const QString& start)
{
    if (folderChooser())
        return folderChooser()();
    return QFileDialog::getExistingDirectory(parent, caption, start);
}

} // namespace ambrel

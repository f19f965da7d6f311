/*
 * Hands each message to the installed sink, or opens a blocking box while the sink is empty, so
 * setting an empty function brings the box back.
 */
#include "Messages.h"

#include <QMessageBox>

namespace ambrel {

namespace {
std::function<void(const QString&)>& sink()
{
    static std::function<void(const QString&)> s;
    return s;
}
} // namespace

void setMessageSink(std::function<void(const QString&)> s) { sink() = std::move(s); }

void showMessage(QWidget* parent, const QString& text)
{
    if (sink()) {
        sink()(text);
        return;
    }
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Ambrel-Data-logger"), text, QMessageBox::Ok,
                    parent);
    box.setTextFormat(Qt::PlainText);
    box.exec();
}

} // namespace ambrel

#pragma once

#include <QString>
#include <functional>

class QWidget;

namespace ambrel {

// Shows a modal message box to the user. Tests put a recorder in its place.
void showMessage(QWidget* parent, const QString& text);
void setMessageSink(std::function<void(const QString&)> sink);

} // namespace ambrel

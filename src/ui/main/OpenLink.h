#pragma once

#include <QString>
#include <QUrl>
#include <functional>

class QWidget;

namespace ambrel {

// Hands a web address to the desktop, which opens it in the default browser.
class TOpenLink {
public:
    static void Open(QWidget* owner, const QString& address);
    // Tests put a recorder here in place of the desktop.
    static std::function<void(const QUrl&)> opener;
};

// The addresses the About window opens.
namespace Links {
inline constexpr char QuorvelHome[] = "https://www.quorvel.com/";
inline constexpr char BrannikHome[] = "https://www.brannik.com/";
inline constexpr char ProductPage[] = "https://www.quorvel.com/ambrel-data-logger";
// The product page with its `page` query set, e.g. "Documentation" or "Download".
QString productPage(const QString& page = {});
} // namespace Links

} // namespace ambrel

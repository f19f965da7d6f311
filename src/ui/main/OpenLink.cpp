#include "ui/main/OpenLink.h"

#include <QDesktopServices>
#include <QUrlQuery>

namespace ambrel {

std::function<void(const QUrl&)> TOpenLink::opener;

void TOpenLink::Open(QWidget*, const QString& address)
{
    const QUrl url(address);
    if (opener) {
        opener(url);
        return;
    }
    // As with the shell, whether the browser could open it is not examined.
    QDesktopServices::openUrl(url);
}

QString Links::productPage(const QString& page)
{
    QUrl url(QString::fromLatin1(ProductPage));
    if (!page.isEmpty()) {
        QUrlQuery query;
        query.addQueryItem(QStringLiteral("page"), page);
        url.setQuery(query);
    }
    return url.toString();
}

} // namespace ambrel

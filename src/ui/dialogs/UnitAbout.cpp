/*
 * Builds a small fixed-size window with two clickable badges, a read-only text and three buttons,
 * whose clicks end in TOpenLink::Open with an address from Links. The constructor places the
 * widgets at fixed coordinates, connects the buttons and then has FormCreate fill the text. The
 * badges are labels, which have no clicked signal, so their mouse events come in through
 * eventFilter instead.
 */
#include "ui/dialogs/UnitAbout.h"

#include <QKeyEvent>

#include "ui/common/Geometry.h"
#include "ui/main/OpenLink.h"

#include <QEvent>
#include <QLabel>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QStyle>
#include <QTextCursor>

namespace ambrel {

namespace {

// A round badge with the maker's initial: our own logo artwork.
QPixmap makeLogo(QChar initial, const QColor& colour)
{
    // The circle spans 3 to 77 and its 3 wide outline reaches 1.5 further out, so it is not cut at
    // the pixmap's edge.
    QPixmap pm(80, 80);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(colour);
    p.setPen(QPen(colour.darker(150), 3));
    p.drawEllipse(QRectF(3, 3, 74, 74));
    QFont f;
    f.setPixelSize(44);
    f.setBold(true);
    p.setFont(f);
    // Text is drawn with the pen, not the brush, so the outline's darker colour has to be replaced
    // first.
    p.setPen(Qt::white);
    p.drawText(QRect(0, 0, 80, 80), Qt::AlignCenter, QString(initial));
    return pm;
}

} // namespace

// The parent, when given, owns the window and a tool window stays above it. Closing just hides it,
// since WA_DeleteOnClose is not set here, and showAndRaise can bring the same one back.
TFormAbout::TFormAbout(QWidget* parent)
    : QWidget(parent, Qt::Tool | Qt::WindowTitleHint | Qt::WindowCloseButtonHint)
{
    setObjectName(QStringLiteral("FormAbout"));
    setWindowTitle(QStringLiteral("About"));
    // Has to come before the move, which uses size(). With the frame allowance the window takes
    // 555 x 265, so on an 800 x 600 work area starting at 0,0 the left edge 493 becomes 245, while
    // the top stays at 154.
    setFixedSize(547, 231);
    // Its place, held to a screen too small for it (a laptop at 150 %).
    move(storedPosition(QPoint(493, 154), size()));

    // Makes one badge at the given x. The event filter is what makes it clickable; a further badge
    // would also need its own branch in eventFilter.
    auto logo = [&](QChar initial, const QColor& colour, int x, const char* address) {
        auto* l = new QLabel(this);
        l->setPixmap(makeLogo(initial, colour));
        l->setGeometry(x, 8, 80, 80);
        l->setCursor(Qt::PointingHandCursor);
        l->setToolTip(QString::fromLatin1(address));
        l->installEventFilter(this);
        return l;
    };
    ImageQuorvelLogo = logo(u'Q', QColor(0, 102, 170), 16, Links::QuorvelHome);
    ImageBrannikLogo = logo(u'B', QColor(200, 90, 20), 104, Links::BrannikHome);

    LabelMadeBy = new QLabel(QStringLiteral("Made By Quorvel Brannik"), this);
    LabelMadeBy->move(32, 104);
    LabelMadeBy->adjustSize();

    // AMBREL_VERSION must be a string literal, as the compiler joins it to the text before it.
    LabelHeader = new QLabel(QStringLiteral("Ambrel Data Logger v. " AMBREL_VERSION), this);
    QFont header = LabelHeader->font();
    header.setPixelSize(16);
    header.setBold(true);
    LabelHeader->setFont(header);
    LabelHeader->move(248, 8);
    // Measured after the bold 16 pixel font is set; done earlier, the label would keep the size of
    // its default font and cut the text.
    LabelHeader->adjustSize();

    MemoInfo = new QPlainTextEdit(this);
    MemoInfo->setReadOnly(true);
    MemoInfo->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MemoInfo->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    MemoInfo->setGeometry(200, 40, 332, 128);

    // The buttons share one row, from 184 to 222 in a window 231 high; x and w must keep them
    // apart and within the width of 547.
    auto button = [&](const QString& caption, QStyle::StandardPixmap icon, int x, int w) {
        auto* b = new QPushButton(style()->standardIcon(icon), caption, this);
        b->setGeometry(x, 184, w, 38);
        return b;
    };
    BitBtnOfficialPage = button(QStringLiteral("Official page"), QStyle::SP_DirHomeIcon, 24, 168);
    BitBtnDocumentation =
        button(QStringLiteral("Documentation"), QStyle::SP_FileDialogContentsView, 200, 168);
    BitBtnDownloadLatestVersion =
        button(QStringLiteral("Get latest version"), QStyle::SP_ArrowDown, 384, 150);

    connect(BitBtnOfficialPage, &QPushButton::clicked, this, &TFormAbout::BitBtnOfficialPageClick);
    connect(BitBtnDocumentation, &QPushButton::clicked, this, &TFormAbout::BitBtnDocumentationClick);
    connect(BitBtnDownloadLatestVersion, &QPushButton::clicked, this,
            &TFormAbout::BitBtnDownloadLatestVersionClick);

    // Needs MemoInfo, so it cannot run before the widgets are made.
    FormCreate();
}

void TFormAbout::FormCreate()
{
    // Lets the method run again without doubling the lines.
    MemoInfo->clear();
    const QStringList lines = {
        QStringLiteral("A data logger & computer pilot utility for Ambrel"),
        QStringLiteral("For more informations visit : "),
        QString::fromLatin1(Links::QuorvelHome) + QStringLiteral(" / ") +
            QString::fromLatin1(Links::BrannikHome),
        QString(47, u'-'),
        QStringLiteral("Special thanks to : "),
        QStringLiteral("GNU C++ compiler -> https://gcc.gnu.org/"),
        QStringLiteral("Qt 6 -> https://www.qt.io/"),
        QStringLiteral("Debian Qt 6 packages -> https://packages.debian.org/bookworm/qt6-base-dev"),
        QStringLiteral("Qt Serial Port -> https://doc.qt.io/qt-6/qtserialport-index.html"),
        QStringLiteral("CMake -> https://cmake.org/"),
        QStringLiteral("Qt standard icons -> https://doc.qt.io/qt-6/qstyle.html"),
    };
    for (const QString& line : lines)
        MemoInfo->appendPlainText(line);
    // Opened at its first line, not where the filling left the cursor.
    MemoInfo->moveCursor(QTextCursor::Start);
}

// Serves a hidden window as well as one already open behind others: show() alone would leave the
// latter where it is, and activateWindow() asks for the keyboard focus that Escape needs.
void TFormAbout::showAndRaise()
{
    show();
    raise();
    activateWindow();
}

// Acts on the release, as a button does, and then hands the event to the base class, so the label
// still gets it. Comparing pointers tells the badges apart.
bool TFormAbout::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::MouseButtonRelease) {
        if (watched == ImageQuorvelLogo)
            ImageQuorvelLogoClick();
        else if (watched == ImageBrannikLogo)
            ImageBrannikLogoClick();
    }
    return QWidget::eventFilter(watched, event);
}

void TFormAbout::ImageQuorvelLogoClick() { TOpenLink::Open(this, QString::fromLatin1(Links::QuorvelHome)); }
void TFormAbout::ImageBrannikLogoClick() { TOpenLink::Open(this, QString::fromLatin1(Links::BrannikHome)); }
void TFormAbout::BitBtnOfficialPageClick() { TOpenLink::Open(this, Links::productPage()); }
void TFormAbout::BitBtnDocumentationClick()
{
    TOpenLink::Open(this, Links::productPage(QStringLiteral("Documentation")));
}
void TFormAbout::BitBtnDownloadLatestVersionClick()
{
    TOpenLink::Open(this, Links::productPage(QStringLiteral("Download")));
}

void TFormAbout::keyPressEvent(QKeyEvent* event)
{
    // Escape together with Shift or another modifier goes to the base class. Returning after
    // close() leaves the event accepted, so it is not offered further.
    if (event->key() == Qt::Key_Escape && event->modifiers() == Qt::NoModifier) {
        close();
        return;
    }
    QWidget::keyPressEvent(event);
}

} // namespace ambrel

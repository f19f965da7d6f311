/*
 * Declares the About window, a plain QWidget that callers open with showAndRaise and whose clicks
 * lead to web pages.
 */
#pragma once

#include <QWidget>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace ambrel {

class TFormAbout : public QWidget {
    Q_OBJECT
public:
    explicit TFormAbout(QWidget* parent = nullptr);

    void showAndRaise();

    void ImageQuorvelLogoClick();
    void ImageBrannikLogoClick();
    void BitBtnOfficialPageClick();
    void BitBtnDocumentationClick();
    void BitBtnDownloadLatestVersionClick();

    // The constructor creates these widgets as children of the window, which deletes them; code
    // outside must not.
    QLabel* ImageQuorvelLogo;
    QLabel* ImageBrannikLogo;
    QLabel* LabelMadeBy;
    QLabel* LabelHeader;
    QPlainTextEdit* MemoInfo;
    QPushButton* BitBtnOfficialPage;
    QPushButton* BitBtnDocumentation;
    QPushButton* BitBtnDownloadLatestVersion;

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    // Escape closes the window, as it does a dialog.
    void keyPressEvent(QKeyEvent* event) override;

private:
    // Fills MemoInfo; the constructor calls it last.
    void FormCreate();
};

} // namespace ambrel

#pragma once

#include "audit/AuditOutput.h"

#include <QDialog>

class QCheckBox;
class QLabel;
class QLineEdit;
class QPlainTextEdit;
class QPushButton;
class QDialogButtonBox;

namespace ambrel {

// The audit settings: whether a trail and a chain are kept, the key that
// signs the chain, the QA password that locks the product and these
// settings; and the trail of this run, read-only, filtered by a text.
class TFormAudit : public QDialog {
    Q_OBJECT
public:
    TFormAudit(const AuditSettings& settings, const QString& trailFile, QWidget* parent = nullptr);
    AuditSettings settings() const;

    QCheckBox* CheckBoxEnabled;
    QLineEdit* EditSigningKey;
    QPushButton* ButtonBrowseKey;
    QLabel* LabelLock;
    QPushButton* ButtonSetPassword;
    QPushButton* ButtonClearPassword;
    QLineEdit* EditFilter;
    QPlainTextEdit* MemoTrail;
    QDialogButtonBox* Buttons;

    void ButtonSetPasswordClick();
    void ButtonClearPasswordClick();
    void showTrail();

private:
    void showLock();

    AuditSettings m_settings;
    QStringList m_trail; // the trail's lines as read when the dialog opened
};

} // namespace ambrel

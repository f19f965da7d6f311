/*
 * A dialog that edits a copy of the audit settings and shows the trail file with a text filter.
 * The check box and the key field hold their values until settings() collects them, while password
 * changes go straight into m_settings. Nothing is stored here: the caller takes the result from
 * settings() once the dialog was accepted. showLock and showTrail redraw their parts from
 * m_settings and m_trail, and have to be called after a change to those.
 */
#include "ui/dialogs/UnitAudit.h"

#include "integrity/Crypto.h"
#include "ui/common/Messages.h"

#include <QCheckBox>
#include <QDialogButtonBox>
#include <QFile>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QVBoxLayout>

namespace ambrel {

TFormAudit::TFormAudit(const AuditSettings& settings, const QString& trailFile, QWidget* parent)
    : QDialog(parent), m_settings(settings)
{
    setWindowTitle(QStringLiteral("Audit trail and QA lock"));
    auto* layout = new QVBoxLayout(this);

    auto* records = new QGroupBox(QStringLiteral("Records"), this);
    auto* form = new QFormLayout(records);
    // Created without a parent; the widget gets one when its row joins the layout of the group
    // box. The same goes for the other widgets made this way below.
    CheckBoxEnabled = new QCheckBox(QStringLiteral("Keep an audit trail and a hash chain over the records"));
    CheckBoxEnabled->setChecked(settings.enabled);
    CheckBoxEnabled->setToolTip(QStringLiteral("Beside the logs: who did what and when, and a chain that "
                                               "ambrel-logger --verify checks every record file against"));
    form->addRow(CheckBoxEnabled);
    EditSigningKey = new QLineEdit(settings.signingKeyFile);
    EditSigningKey->setPlaceholderText(QStringLiteral("none: the chain is not signed"));
    EditSigningKey->setToolTip(
        QStringLiteral("A private key made by ambrel-logger --new-signing-key, readable "
                       "by its owner only"));
    ButtonBrowseKey = new QPushButton(QStringLiteral("Browse..."));
    auto* keyRow = new QHBoxLayout;
    keyRow->addWidget(EditSigningKey, 1);
    keyRow->addWidget(ButtonBrowseKey);
    form->addRow(QStringLiteral("Signing key"), keyRow);
    layout->addWidget(records);

    auto* lock = new QGroupBox(QStringLiteral("QA lock"), this);
    auto* lockRow = new QHBoxLayout(lock);
    LabelLock = new QLabel;
    LabelLock->setWordWrap(true);
    ButtonSetPassword = new QPushButton(QStringLiteral("Set password..."));
    ButtonClearPassword = new QPushButton(QStringLiteral("Remove password"));
    lockRow->addWidget(LabelLock, 1);
    lockRow->addWidget(ButtonSetPassword);
    lockRow->addWidget(ButtonClearPassword);
    layout->addWidget(lock);

    auto* trail = new QGroupBox(QStringLiteral("This run's trail"), this);
    auto* trailLayout = new QVBoxLayout(trail);
    EditFilter = new QLineEdit;
    EditFilter->setPlaceholderText(QStringLiteral("Filter: lines holding this text"));
    EditFilter->setClearButtonEnabled(true);
    MemoTrail = new QPlainTextEdit;
    MemoTrail->setReadOnly(true);
    MemoTrail->setLineWrapMode(QPlainTextEdit::NoWrap);
    trailLayout->addWidget(EditFilter);
    trailLayout->addWidget(MemoTrail, 1);
    // The stretch of 1 gives the trail the extra height when the dialog grows.
    layout->addWidget(trail, 1);

    Buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    layout->addWidget(Buttons);

    QFile f(trailFile);
    // Read once, so lines added to the file while the dialog is open do not appear. Skipping empty
    // parts drops the piece after the last line end: "a\r\nb\r\n" gives two lines, not three. A
    // file that cannot be opened ends in the same notice as an empty name.
    if (!trailFile.isEmpty() && f.open(QIODevice::ReadOnly))
        m_trail = QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts);
    else
        m_trail = {QStringLiteral("No trail is kept in this run.")};
    // The first drawing is done by hand, as no signal has fired yet; it needs m_trail and the
    // widgets above.
    showTrail();
    showLock();

    // The signal's text argument is dropped, since showTrail reads the field itself; the list is
    // filtered anew at each change.
    connect(EditFilter, &QLineEdit::textChanged, this, &TFormAudit::showTrail);
    connect(ButtonBrowseKey, &QPushButton::clicked, this, [this] {
        const QStringList files = chooseFiles(this, QStringLiteral("Signing key"), QString(), true);
        // A cancelled choice leaves the typed path alone. The dialog allows several files, of
        // which the first is taken.
        if (!files.isEmpty())
            EditSigningKey->setText(files.front());
    });
    connect(ButtonSetPassword, &QPushButton::clicked, this, &TFormAudit::ButtonSetPasswordClick);
    connect(ButtonClearPassword, &QPushButton::clicked, this, &TFormAudit::ButtonClearPasswordClick);
    connect(Buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(Buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    resize(640, 480);
}

// Starts from m_settings so that the password hash, and whatever else has no widget here, is
// carried along. It reads the widgets whether the dialog was accepted or not, so the caller must
// check the dialog's result first.
AuditSettings TFormAudit::settings() const
{
    AuditSettings s = m_settings;
    s.enabled = CheckBoxEnabled->isChecked();
    // A path pasted with blanks around it would otherwise name a different file.
    s.signingKeyFile = EditSigningKey->text().trimmed();
    return s;
}

void TFormAudit::showLock()
{
    // Being locked is not stored separately: a non-empty hash is the lock, so the label and
    // buttons cannot disagree with the settings.
    const bool locked = !m_settings.qaPasswordHash.isEmpty();
    LabelLock->setText(locked ? QStringLiteral("Locked: changing the product, its limits and lot rules, or "
                                               "these settings asks for the QA password.")
                              : QStringLiteral("No QA password: nothing is locked."));
    ButtonSetPassword->setText(locked ? QStringLiteral("Change password...")
                                      : QStringLiteral("Set password..."));
    ButtonClearPassword->setEnabled(locked);
}

// The hash is replaced only after both entries are in and agree. A cancel or a problem at any step
// returns early and leaves the former password in place.
void TFormAudit::ButtonSetPasswordClick()
{
    const std::optional<QString> first =
        askText(this, QStringLiteral("The new QA password"), QString(), true);
    if (!first)
        return;
    // The function returns the text to show, empty when there is nothing to object to. Asking it
    // before the second entry spares the user from repeating a password that will be refused.
    if (const QString problem = qaPasswordProblem(*first); !problem.isEmpty()) {
        showMessage(this, problem);
        return;
    }
    const std::optional<QString> again =
        askText(this, QStringLiteral("The new QA password again"), QString(), true);
    if (!again)
        return;
    // An exact comparison: case and blanks count, and neither entry is trimmed.
    if (*again != *first) {
        showMessage(this, QStringLiteral("The two passwords differ: nothing changed"));
        return;
    }
    // What goes into the settings is the hash; the typed text stays in local variables.
    m_settings.qaPasswordHash = hashPassword(*first);
    showLock();
}

void TFormAudit::ButtonClearPasswordClick()
{
    // An empty hash means no lock. Like a new password, this changes the dialog's copy and reaches
    // the caller through settings().
    m_settings.qaPasswordHash.clear();
    showLock();
}

// Builds the view from m_trail and leaves that list whole, so shortening the filter brings lines
// back. Case is ignored: "lock" also finds "QA LOCK". The notice shown in place of a trail is
// filtered like any other line.
void TFormAudit::showTrail()
{
    const QString filter = EditFilter->text();
    QStringList shown;
    for (const QString& line : m_trail)
        if (filter.isEmpty() || line.contains(filter, Qt::CaseInsensitive))
            shown << line;
    MemoTrail->setPlainText(shown.join(u'\n'));
}

} // namespace ambrel

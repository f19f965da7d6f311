#include "ui/main/UnitMain.h"

#include "integrity/Crypto.h"
#include "ui/dialogs/UnitAudit.h"
#include "ui/monitor/UnitMonitor.h"

#include "fill/FillReport.h"
#include "log/CsvWriter.h"
#include "log/OutputFolder.h"
#include "shiftfiles/ShiftFilesOutput.h"
#include "ui/common/Fonts.h"
#include "ui/common/Geometry.h"
#include "ui/common/Messages.h"
#include "ui/common/Pictures.h"
#include "ui/dialogs/UnitAbout.h"
#include "ui/dialogs/UnitPublish.h"
#include "ui/fills/UnitFills.h"
#include "ui/graph/PlainScrollBar.h"
#include "ui/graph/UnitGraph.h"
#include "ui/main/LogCellDelegate.h"

#include <QCheckBox>
#include <QCloseEvent>
#include <QCompleter>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QFileDialog>
#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMouseEvent>
#include <QPushButton>
#include <QSerialPortInfo>
#include <QSpinBox>
#include <QSplitter>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QStyle>
#include <QTableView>
#include <QTimer>
#include <QVBoxLayout>

namespace ambrel {

// The main window's part in the records: publishing, the audit trail and the QA lock.

// ---- publishing -----------------------------------------------------------

void TFormMain::BitBtnPublishClick()
{
    TFormPublish dialog(m_publish, this);
    // Unchanged settings leave the publisher running and Settings.ini as it was.
    if (dialog.exec() != QDialog::Accepted || dialog.settings() == m_publish)
        return;
    setPublishSettings(dialog.settings());
}

void TFormMain::setPublishSettings(const PublishSettings& settings)
{
    Outputs.publishingTurned(m_publish, settings);
    m_publish = settings;
    m_publishSetUp = true;
    applyPublishing();
}

void TFormMain::applyPublishing()
{
    m_brokerTimer->stop();
    Outputs.setMachine(m_publish.machine);
    QString error;
    if (!Outputs.setPublishing(m_publish, error))
        showMessage(this, QStringLiteral("Cannot publish: %1").arg(error));
    if (Outputs.broker())
        m_brokerTimer->start(); // its queue and counts change without telling
    showBrokerState();
}

void TFormMain::showBrokerState()
{
    // The outputs that have something to say: the broker while publishing,
    // lot files that wait to be written.
    m_outputsLine = Outputs.statusLines().join(QStringLiteral(" | "));
    fitStatusPanels();
}

void TFormMain::fitStatusPanels()
{
    if (m_outputsLine.isEmpty()) {
        StatusPanelBroker->hide();
        return;
    }
    // Right of the code's whole text, less room for the gaps between
    // panels and the size grip.
    m_codeLengthFitted = StatusPanel1->text().size();
    const int code = StatusPanel1->fontMetrics().horizontalAdvance(StatusPanel1->text());
    const int room = statusBar()->width() - (StatusPanel1->x() + code) - 40;
    const QString shown = StatusPanelBroker->fontMetrics().elidedText(m_outputsLine, Qt::ElideRight, room);
    StatusPanelBroker->setText(shown);
    StatusPanelBroker->setToolTip(shown == m_outputsLine ? QString() : m_outputsLine);
    StatusPanelBroker->setVisible(room >= 40);
}

// ---- audit trail and QA lock ---------------------------------------------

void TFormMain::RequestKey(char key)
{
    Outputs.keySent(key);
    LinkThread->RequestKey(key);
}

bool TFormMain::qaUnlock(const QString& what)
{
    // The window asks for the password; the run decides and records.
    if (m_audit.qaPasswordHash.isEmpty())
        return true;
    const std::optional<QString> password =
        askText(this, QStringLiteral("The QA password, to change %1").arg(what), QString(), true);
    if (!password)
        return false;
    if (!Outputs.qaUnlock(m_audit.qaPasswordHash, what, *password)) {
        showMessage(this, QStringLiteral("The QA password is wrong: %1 stays as it was").arg(what));
        return false;
    }
    return true;
}

AuditSettings TFormMain::auditToApply() const
{
    AuditSettings settings = m_audit;
    settings.program = QStringLiteral("Ambrel Data logger (window) " AMBREL_VERSION);
    // Nobody is named before someone said who is at the line, this run.
    if (!m_operatorGiven)
        settings.operatorName.clear();
    return settings;
}

void TFormMain::applyAudit()
{
    QString error;
    if (!Outputs.setAudit(auditToApply(), error))
        showMessage(this, QStringLiteral("No audit trail: %1").arg(error));
    showBrokerState();
}

void TFormMain::BitBtnAuditClick()
{
    TFormAudit dialog(m_audit, Outputs.audit() ? Outputs.audit()->fileName() : QString(), this);
    if (dialog.exec() != QDialog::Accepted)
        return;
    AuditSettings next = dialog.settings();
    next.operatorName = m_audit.operatorName;
    if (next == m_audit || !qaUnlock(QStringLiteral("the audit settings")))
        return;
    const AuditSettings before = std::exchange(m_audit, next);
    m_auditSetUp = true;
    const bool restart = before.enabled != next.enabled || before.signingKeyFile != next.signingKeyFile;
    QString error;
    if (!Outputs.changeAudit(before, auditToApply(), restart, error))
        showMessage(this, QStringLiteral("No audit trail: %1").arg(error));
    if (restart)
        showBrokerState();
}

} // namespace ambrel

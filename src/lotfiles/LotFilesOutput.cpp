#include "LotFilesOutput.h"

#include "base/Errors.h"
#include "lot/LotReport.h"

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGuiApplication>

namespace ambrel {

LotFilesOutput::LotFilesOutput(QString folder, QString machine)
    : m_folder(std::move(folder)), m_machine(std::move(machine))
{
}

QString LotFilesOutput::lotsFileName(const QString& folder)
{
    return QDir(folder).filePath(QStringLiteral("lots.csv"));
}

QString LotFilesOutput::reportFileName(const QString& folder, const LotVerdict& lot)
{
    return QDir(folder).filePath(QStringLiteral("lot-%1.pdf")
                                     .arg(QDateTime::fromMSecsSinceEpoch(lot.firstMs)
                                              .toString(QStringLiteral("yyyy-MM-dd-HH-mm-ss-zzz"))));
}

void LotFilesOutput::lot(const LotVerdict& lot)
{
    // A file that cannot be written leaves the lot on the screen, the broker
    // and in the events.
    QFile csv(lotsFileName(m_folder));
    const bool fresh = !csv.exists();
    if (csv.open(QIODevice::WriteOnly | QIODevice::Append)) {
        if (fresh)
            csv.write(lotCsvHeader());
        csv.write(lotCsvLine(lot));
    } else {
        tell(QStringLiteral("lot not written to %1: %2").arg(csv.fileName(), csv.errorString()));
    }
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return; // no fonts to draw a report with
    try {
        writeLotPdf(reportFileName(m_folder, lot), m_machine, lot);
    } catch (const AppError& e) {
        tell(e.message());
    }
}

} // namespace ambrel

#pragma once

#include "output/Output.h"

namespace ambrel {

// Closed lots beside the logs: "lots.csv" (a line each) and, where fonts can
// be drawn, a PDF report each, naming the run's machine.
class LotFilesOutput : public Output {
public:
    LotFilesOutput(QString folder, QString machine);

    static QString lotsFileName(const QString& folder);
    static QString reportFileName(const QString& folder, const LotVerdict& lot);

    QString name() const override { return QStringLiteral("lot files"); }
    void lot(const LotVerdict& lot) override;

private:
    const QString m_folder;
    const QString m_machine;
};

} // namespace ambrel

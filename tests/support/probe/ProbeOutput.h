/*
 * Writes down what a run tells its outputs, as short text in events or as copies in heads and
 * shifts, so that a test can compare it with what it expects. The same object also serves as the
 * witness of record files through its private WriteWitness base, and the notes of that role go to
 * written. probeKind wraps the class as an output kind without settings, so a run can create the
 * probe like its other outputs.
 */
#pragma once

#include "output/OutputKind.h"

#include <QStringList>

namespace ambrel {

// An output that notes every event it is told, frames counted apart, and
// keeps a record of every record file any output writes.
class ProbeOutput : public Output, private WriteWitness {
public:
    QStringList events;
    QStringList written; // "file name: kind", one for each write told
    int frames = 0;
    // Stays -1 until stop is called. A deadline that never expires also reads as -1, so the "stop"
    // event is what tells the two apart.
    qint64 stopRemainingMs = -1;
    std::vector<ChainHead> heads;
    std::vector<ShiftUpdate> shifts;

    QString name() const override { return QStringLiteral("probe"); }
    void linkUp(const QString& stamp) override { events << "link up " + stamp; }
    void frame(const DeviceStatus&, qint64) override { ++frames; }
    void linkLost(qint64) override { events << "link lost"; }
    void linkEnded(qint64) override { events << "link ended"; }
    void fillStopped(const FillRecord& r) override
    {
        events << QStringLiteral("fill stopped %1 at %2").arg(r.container).arg(r.netAtStop);
    }
    void fill(const FillRecord& r) override
    {
        events << QStringLiteral("fill %1 settled %2").arg(r.container).arg(r.settledNet);
    }
    void lot(const LotVerdict& lot) override
    {
        events << QStringLiteral("lot of %1 %2").arg(lot.packages).arg(lot.pass ? "PASS" : "FAIL");
    }
    void alarms(const std::vector<Alarm>& alarms, qint64) override
    {
        QStringList ids;
        for (const Alarm& a : alarms)
            ids << a.id;
        events << "alarms " + ids.join(' ');
    }
    void shift(const ShiftUpdate& u) override { shifts.push_back(u); }
    void chainMoved(const ChainHead& head) override { heads.push_back(head); }
    void placeChanged(const RunPlace& p) override
    {
        // Folder "/data/out" and machine "W1" with both flags set give "place out W1 logging
        // lots". A single arg call fills in the four parts, so a percent sign in a folder name is
        // not substituted again.
        events << QStringLiteral("place %1 %2%3%4")
                      .arg(p.folder.section('/', -1), p.machine, p.logging ? " logging" : "",
                           p.lots ? " lots" : "");
    }
    void lotsRestored() override { events << "lots restored"; }
    bool flush() override
    {
        events << "flush";
        return true;
    }
    void stop(QDeadlineTimer deadline) override
    {
        events << "stop";
        stopRemainingMs = deadline.remainingTime();
    }
    // The base is private, so this is how a caller gets the witness. With keeping set to false the
    // probe offers none.
    WriteWitness* keepsRecordOfWrites() override { return keeping ? this : nullptr; }
    bool keeping = true;

private:
    void note(const QString& fileName, const char* what)
    {
        // Only the last part of the path is kept: rows written to "/tmp/x/a.csv" are noted as
        // "a.csv: rows".
        written << fileName.section('/', -1) + ": " + what;
    }
    void wrote(const QString& fileName, qint64, const QByteArray&, Kind kind) override
    {
        note(fileName, kind == Kind::Rows ? "rows" : kind == Kind::Record ? "record" : "marked");
    }
    void replaced(const QString& fileName, const QByteArray&) override { note(fileName, "replaced"); }
    void replacedMarked(const QString& fileName, qint64, qint64, const QByteArray&) override
    {
        note(fileName, "replaced marked");
    }
    // Noted under the old name; the new one is dropped.
    void renaming(const QString& from, const QString&) override { note(from, "renamed"); }
    void removed(const QString& fileName) override { note(fileName, "removed"); }
};

// The probe as a run's output: there whenever the run is.
inline OutputKind<NoSettings> probeKind()
{
    OutputKind<NoSettings> kind;
    kind.id = QStringLiteral("probe");
    kind.wanted = [](const RunPlace&, const NoSettings&) { return true; };
    kind.make = [](const RunPlace&, const NoSettings&, const RecordServices&) {
        return std::unique_ptr<Output>(std::make_unique<ProbeOutput>());
    };
    return kind;
}

} // namespace ambrel

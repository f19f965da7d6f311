#pragma once

#include "base/Errors.h"
#include "base/WriteWitness.h"
#include "platform/OutputFiles.h"

#include <QByteArray>
#include <QString>

namespace ambrel {

class LogModel;

inline constexpr char CsvSeparator = ',';

// Writes the fill log to the connection's CSV file. Rows that a failed save
// could not write stay in the model; their lines are kept here, so that a
// retry formats only the rows that came since.
//
// A connection's file is its own: the first save of a stamp creates
// folder/stamp.csv only if no such file exists yet (another program that
// connected in the same second may have it); otherwise stamp_02.csv,
// stamp_03.csv, ..., which sort after it. Later saves of the stamp append to
// the name it got.
class LogFileWriter {
public:
    // Appends every row of the model to the stamp's file (creating it with the
    // header line when missing), then empties the model. On failure the file
    // is put back as it was before this call, the rows stay, and IoError is thrown.
    void save(const QString& folder, const QString& stamp, LogModel& model);
    // The file the last successful save of the stamp wrote to.
    QString fileName() const { return m_name; }
    // Whether that file got a suffix because the stamp's own name was taken.
    bool nameWasTaken() const { return m_suffixed; }
    // Who hears of each save's bytes once they are in the file (none: nobody).
    void setWitness(WriteWitness* witness) { m_witness = witness; }

private:
    File openFor(const QString& folder, const QString& stamp, bool& created, qint64& sizeBefore);
    void release(const QString& name);

    QString m_folder, m_stamp, m_name; // the stamp's file, once a save has claimed it
    bool m_suffixed = false;
    QByteArray m_lines; // the first m_linesRows rows of the model, formatted
    int m_linesRows = 0;
    WriteWitness* m_witness = nullptr;
};

// One save with a writer of its own.
void saveLogFile(const QString& folder, const QString& stamp, LogModel& model);

} // namespace ambrel

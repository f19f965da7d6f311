#pragma once

#include "Lot.h"
#include "base/WriteWitness.h"
#include "fill/FillTracker.h"

#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace ambrel {

// The lot under way and the lots closed but perhaps not yet in the lot
// files, kept on the disk beside them so that a kill or a power cut loses no
// package: the product they are of, then each fill taken into a lot, a
// closed lot's fills followed by the reason it closed. Read back at the next
// start, the closed lots are written (again, if they were) and the lot under
// way is carried on.
//
//   Ambrel lots under way 1
//   product {"name":"Jam",...}        (the product of the lines that follow)
//   fill 12 1765960000000 1765960003100 3100 0 0 1000 998 1001 3000 120 0
//   closed count                      (the fills above since the last one: a lot)
//   product {"name":"Jam",...}
//   fill ...                          (the lot under way)
class LotJournal {
public:
    // A closed lot: its product, fills and why it closed.
    struct Block {
        Product product;
        std::vector<FillRecord> fills;
        QString closedBy;
    };
    struct Contents {
        std::optional<Product> product;
        std::vector<Block> closed;
        std::vector<FillRecord> open;
        QStringList damaged; // "line N: why" for lines that were not read
    };

    // The most of a journal read back: lots of 10,000 fills are under a
    // megabyte each, and a few dozen of them wait at most.
    static constexpr qint64 MostBytes = qint64(64) << 20;

    // The journal's name in the output folder, one per machine ID.
    static QString fileName(const QString& folder, const QString& machine);

    // What the file holds (nothing when it is not there). A line cut by a
    // kill mid-write, or damaged, is skipped and named. Throws IoError when
    // the file is there but cannot be read (not a regular file).
    static Contents read(const QString& fileName);
    static QByteArray text(const Product& product, const std::vector<Block>& closed,
                           const std::vector<FillRecord>& open);
    static QByteArray fillLine(const FillRecord& record);
    static std::optional<FillRecord> parseFill(const QByteArray& line);

    explicit LotJournal(QString fileName, WriteWitness* witness = nullptr)
        : m_fileName(std::move(fileName)), m_witness(witness)
    {
    }
    const QString& name() const { return m_fileName; }
    void setWitness(WriteWitness* witness) { m_witness = witness; }
    // Adds a fill of the lot under way, on the disk before it returns.
    void append(const FillRecord& record);
    // The whole journal anew (removed when there is nothing to keep).
    void rewrite(const Product& product, const std::vector<Block>& closed,
                 const std::vector<FillRecord>& open);

private:
    QString m_fileName;
    WriteWitness* m_witness; // told of each write, when the records are chained
};

} // namespace ambrel

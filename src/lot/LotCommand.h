#pragma once

#include "Lot.h"

#include <QStringList>
#include <cstdio>

namespace ambrel {

// The lots of saved logs, from the command line: what to print and where.
struct LotCommand {
    QStringList files;
    Product product;
    QString reportFolder; // a PDF per lot there, when not empty
    QString machine;      // named in the PDFs
};

// Exit codes: every lot passes, or one fails (so that a script can gate a shipment).
inline constexpr int LotsPass = 0;
inline constexpr int LotFails = 4;

// Reads the logs, prints the lots as CSV to `out` (warnings to `err`), and
// writes the reports. Returns LotsPass or LotFails; throws AppError for a file
// that is not a log and IoError for a report that cannot be written.
int printLots(const LotCommand& command, FILE* out, FILE* err);

} // namespace ambrel

#pragma once

#include <QByteArray>
#include <QString>
#include <optional>
#include <vector>

namespace ambrel {

// What `--verify` found: each problem named where it is (a file and line),
// and notes that are no problem (an unclean end, files no chain covers).
struct VerifyFinding {
    QString where; // "file" or "file:line"
    QString text;
    bool problem = true;
};

struct VerifyReport {
    std::vector<VerifyFinding> findings;
    int chains = 0;   // chain files read
    int files = 0;    // record files checked
    qint64 bytes = 0; // bytes read, chains and records
    bool intact() const;
};

// Checks every record file the folder's chains cover against them, and the
// chains themselves (their links, and their signatures: against
// `publicKey` when given, else the key each chain names). Reads only
// regular files directly in the folder, whatever a chain names.
VerifyReport verifyFolder(const QString& folder, const std::optional<QByteArray>& publicKey = std::nullopt);

} // namespace ambrel

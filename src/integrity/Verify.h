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

// A signed chain that ended without its closing line: a signature vouches
// for every line up to it, so what follows its last one is vouched for by
// nothing. Such a tail is a problem when it is more than an unclean end
// leaves (a log's rows, at most MostUnsignedSaves of them, within
// SignEveryMs); otherwise it is stated with the verdict.
struct UnsignedTail {
    QString chain;
    qint64 lastSigned = 0; // the save, 0 for none
    qint64 lastSignedMs = 0;
    qint64 saves = 0; // unsigned after it
};

struct VerifyReport {
    std::vector<VerifyFinding> findings;
    std::vector<UnsignedTail> unsignedTails;
    int chains = 0;   // chain files read
    int files = 0;    // record files checked
    qint64 bytes = 0; // bytes read, chains and records
    bool intact() const;
    // The last line --verify prints: what it vouches for, and how far.
    QString verdict() const;
};

// Checks every record file the folder's chains cover against them, and the
// chains themselves (their links, their links to each other, and their
// signatures: against `publicKey` when given, else the key each chain
// names). Reads only regular files directly in the folder, whatever a chain
// names; memory grows with the chains' lines and the largest changed file
// it names each change in (up to MostDiagnosedBytes), time with the bytes.
// A chain's head as a copy kept elsewhere has it (the broker's retained
// message): the chain must still hold that link at that save.
struct ChainCopy {
    QString machine, chain;
    qint64 save = 0;
    QByteArray link; // hex
    QString where;   // the copy's place, for the finding ("the broker's plant/F1/chain")
};

VerifyReport verifyFolder(const QString& folder, const std::optional<QByteArray>& publicKey = std::nullopt,
                          const std::vector<ChainCopy>& copies = {});

// Whether a record file the program reads back to make records (the
// journal of the lot under way) holds what the folder's chains say was
// written to it: empty when it does, or no chain covers it; else what is
// wrong. Reads the folder's chains.
QString readBackProblem(const QString& folder, const QString& fileName);

// A damaged file up to this size is read whole to name each change in it;
// a larger one is named where its saves stop holding.
inline constexpr qint64 MostDiagnosedBytes = qint64(64) << 20;

} // namespace ambrel

#pragma once

#include "platform/File.h"

#include "Crypto.h"
#include "base/WriteWitness.h"

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

namespace ambrel {

// A run's hash chain over the record files it writes, kept beside them in a
// file of its own ("chain-<start>-<pid>.chain"), one line per save:
//
//   AMBREL-CHAIN 2 <machine> <start ms> <host> <pid> <public key|-> <follows> <link>   the first line
//   <n> W <ms> <file> <offset> <length> <lines> <sha256> <link> <sig|->   rows appended to a log
//   <n> A <ms> <file> <offset> <length> <lines> <sha256> <link> <sig>     a record appended
//   <n> R <ms> <file> 0 <length> <lines> <sha256> <link> <sig>            a file put whole
//   <n> M <ms> <from> <to> - - - <link> <sig>                             a file renamed
//   <n> D <ms> <file> 0 0 0 - <link> <sig>                                a file removed
//   <n> Q ... and <n> P ...   as A and R, for a file of marked lines: the hash is of its bytes with each
//                             line's mark masked (base/WriteWitness.h), and a Q at offset 0 begins it anew
//   <n> E <ms> - 0 0 0 - <link> <sig>                                     the clean end
//
// fields separated by tabs, hashes and keys in hex, times in ms since the
// epoch (UTC). Each line's link is the SHA-256 of the line before's link
// (32 bytes) and this line's text up to its own link, so a line changed,
// left out or moved breaks every link after it. <follows> is where the
// folder's newest chain stood when this one began ("<chain>:<save>:<link>",
// or "-"): removing a run that another follows breaks that link.
//
// With a signing key every line but a log's rows is signed, and rows at
// least every SignEveryMs and every MostUnsignedSaves + 1 saves: a signature
// vouches for every line up to it, and what an unclean end leaves unsigned
// is at most that much of a log. Version 1 chains (no <follows>, only W and
// E lines, a save at offset 0 beginning its file anew) are still read.
inline constexpr char ChainMagic[] = "AMBREL-CHAIN 2";
inline constexpr char ChainMagicV1[] = "AMBREL-CHAIN 1";
inline constexpr qsizetype MaxChainLine = 4096; // no line of ours comes near it
inline constexpr qint64 SignEveryMs = 1000;
inline constexpr int MostUnsignedSaves = 63;

// The text a link covers, and the link that follows from the one before.
QByteArray chainLink(QByteArrayView previousLink, QByteArrayView covered);

// What the first and last whole lines of a chain file say, read without
// reading it whole, never through a link or from a FIFO.
struct ChainEnds {
    QString machine;
    qint64 startMs = 0;
    qint64 lastSave = 0; // the last whole line's number (0: the first line)
    QByteArray lastLink; // its link, in hex
    bool ended = false;  // the last line is the closing one
};
std::optional<ChainEnds> readChainEnds(const QString& path);

// Writes a run's chain. A save whose line cannot be written (a full disk)
// is kept and written before the next one, so the chain has every save in
// order once there is room.
class ChainWriter : public WriteWitness {
public:
    // Begins a new chain in `folder`, following the folder's newest chain;
    // throws IoError when it cannot.
    ChainWriter(const QString& folder, const QString& machine, std::optional<SigningKey> key);
    ~ChainWriter() override;

    void wrote(const QString& fileName, qint64 offset, const QByteArray& bytes, Kind kind) override;
    void replaced(const QString& fileName, const QByteArray& bytes) override;
    void renaming(const QString& from, const QString& to) override;
    void removed(const QString& fileName) override;
    void replacedMarked(const QString& fileName, qint64 length, qint64 lines,
                        const QByteArray& sha256) override;
    // The clean end: the last line, signed.
    void end();
    // "chain-....chain, save N, link <hex>": the link covers every save so far.
    QString position() const override;

    QString fileName() const { return m_fileName; }
    qint64 saves() const
    {
        std::lock_guard lock(m_mutex);
        return m_seq;
    }
    // The last link, in hex: what a copy kept elsewhere (the broker) is
    // compared with.
    QByteArray head() const
    {
        std::lock_guard lock(m_mutex);
        return m_link.toHex();
    }
    // The folder's chains as this one found them when it began, by file name.
    const std::vector<std::pair<QString, ChainEnds>>& earlier() const { return m_earlier; }
    // Those of them that ended without their closing line.
    QStringList uncleanBefore() const;
    // Why lines wait to be written, or empty.
    QString trouble() const
    {
        std::lock_guard lock(m_mutex);
        return m_trouble;
    }

private:
    void save(char kind, const QString& fileName, qint64 offset, qint64 length, qint64 lines,
              const QByteArray& digest, bool signNow);
    void append(const QByteArray& covered, bool signNow);
    bool ours(const QString& fileName) const;

    // Saves come from more than one thread (a queued record is written by
    // the recording, its queue rewritten by the broker's).
    mutable std::mutex m_mutex;
    QString m_folder, m_fileName;
    std::optional<SigningKey> m_key;
    File m_file;
    qint64 m_seq = 0;
    QByteArray m_link;
    qint64 m_lastSignedMs = -1;
    int m_unsigned = 0;   // saves since the last signed one
    QByteArray m_waiting; // lines not yet written
    QString m_trouble;
    std::vector<std::pair<QString, ChainEnds>> m_earlier;
    bool m_ended = false;
};

} // namespace ambrel

#pragma once

#include "Crypto.h"
#include "base/WriteWitness.h"

#include <QByteArray>
#include <QString>
#include <optional>

namespace ambrel {

// A run's hash chain over the record files it writes, kept beside them in a
// file of its own ("chain-<start>-<pid>.chain"), one line per save:
//
//   AMBREL-CHAIN 1 <machine> <start ms> <host> <pid> <public key|-> <link>   the first line
//   <n> W <ms> <file> <offset> <length> <lines> <sha256> <link> <sig|->     a save
//   <n> E <ms> - 0 0 0 - <link> <sig|->                                     the clean end
//
// fields separated by tabs, hashes and keys in hex, times in ms since the
// epoch (UTC). Each line's link is the SHA-256 of the line before's link
// (32 bytes) and this line's text up to its own link, so a line changed,
// left out or moved breaks every link after it. With a signing key the
// links of the first save, of a save a second or more after the last one
// signed, and of the end are signed (Ed25519): without the key nobody can
// build a chain anew over files changed since.
inline constexpr char ChainMagic[] = "AMBREL-CHAIN 1";
inline constexpr qsizetype MaxChainLine = 4096; // no line of ours comes near it

// The text a link covers, and the link that follows from the one before.
QByteArray chainLink(QByteArrayView previousLink, QByteArrayView covered);

// Writes a run's chain. A save whose line cannot be written (a full disk)
// is kept and written before the next one, so the chain has every save in
// order once there is room.
class ChainWriter : public WriteWitness {
public:
    // Begins a new chain in `folder`; throws IoError when it cannot.
    ChainWriter(const QString& folder, const QString& machine, std::optional<SigningKey> key);
    ~ChainWriter() override;

    void wrote(const QString& fileName, qint64 offset, const QByteArray& bytes) override;
    // The clean end: the last line, signed.
    void end();
    // "chain-....chain, save N, link <hex>": the link covers every save so far.
    QString position() const override;

    QString fileName() const { return m_fileName; }
    qint64 saves() const { return m_seq; }
    // The last link, in hex: what a copy kept elsewhere (the broker) is
    // compared with.
    QByteArray head() const { return m_link.toHex(); }
    // Why lines wait to be written, or empty.
    QString trouble() const { return m_trouble; }

private:
    void append(const QByteArray& covered, bool signNow);

    QString m_folder, m_fileName;
    std::optional<SigningKey> m_key;
    int m_fd = -1;
    qint64 m_seq = 0;
    QByteArray m_link;
    qint64 m_lastSignedMs = -1;
    QByteArray m_waiting; // lines not yet written
    QString m_trouble;
    bool m_ended = false;
};

} // namespace ambrel

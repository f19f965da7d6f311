#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <memory>

namespace ambrel {

// The hashes and signatures of the records' integrity, from Debian's
// libraries: SHA-256 by OpenSSL's libcrypto (its processor instructions keep
// a check at disk speed), Ed25519 and Argon2id by libsodium. None of it is
// ours.

// SHA-256, fed in pieces.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;
    void add(QByteArrayView bytes);
    // The 32 bytes of the digest; the hash starts again.
    QByteArray take();

private:
    struct State;
    std::unique_ptr<State> m_state;
};
QByteArray sha256(QByteArrayView bytes);

// An Ed25519 key pair. The private key file holds one line, "ed25519-secret
// <hex>", readable by its owner only; the public key is 32 bytes, shown in hex.
struct SigningKey {
    QByteArray secret;    // 64 bytes (libsodium's seed and public key)
    QByteArray publicKey; // 32 bytes
};
SigningKey newSigningKey();
// Writes a new private key file (mode 0600; an existing file is refused).
void writeSigningKey(const QString& fileName, const SigningKey& key);
// Reads a private key file; a file others can read, or not a key, is
// refused with AppError naming the reason.
SigningKey readSigningKey(const QString& fileName);
// A public key as hex, or a file holding it (as `--new-signing-key` prints it).
QByteArray readPublicKey(const QString& hexOrFile);

QByteArray sign(const SigningKey& key, QByteArrayView message);
bool signatureHolds(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature);

// A password kept as its Argon2id hash (libsodium's text form, salt and
// costs included), never as itself.
QByteArray hashPassword(const QString& password);
bool passwordMatches(const QByteArray& hash, const QString& password);

} // namespace ambrel

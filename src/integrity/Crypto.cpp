/*
 * Wraps OpenSSL's SHA-256 and libsodium's Ed25519 and Argon2id behind byte arrays, for the chains,
 * their signing keys and passwords. Hashing comes as an object fed in pieces and as a single call,
 * both using one digest fetched once. libsodium has to be started before use: the functions that
 * make or read a signing key, check a signature or handle a password do it themselves, while
 * sign() relies on its key having come from newSigningKey() or readSigningKey(). Trouble with
 * setup or with a key file throws AppError; a signature or password that does not match gives
 * false.
 */
#include "Crypto.h"

#include "base/Errors.h"
#include "platform/OutputFiles.h"

#include <QFile>
#include <QFileInfo>
#include <openssl/evp.h>
#include <sodium.h>

namespace ambrel {

namespace {
// sodium_init() returns 1 when it has already run, hence the test for less than 0.
void initialiseSodium()
{
    // Safe to call again; it fails only when the system has no randomness.
    if (sodium_init() < 0)
        throw AppError(QStringLiteral("libsodium could not start: no source of randomness"));
}
} // namespace

namespace {
// Fetched once: the digest named at each use is looked up under a lock,
// which costs more than hashing a line.
const EVP_MD* sha256Digest()
{
    // If the fetch fails the null is kept, so every later call throws as well.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    if (!md)
        throw AppError(QStringLiteral("SHA-256 is not available from OpenSSL"));
    return md;
}
} // namespace

// Defined here so that OpenSSL's types stay out of Crypto.h.
struct Sha256::State {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~State() { EVP_MD_CTX_free(ctx); }
};

Sha256::Sha256() : m_state(std::make_unique<State>())
{
    if (!m_state->ctx || EVP_DigestInit_ex(m_state->ctx, sha256Digest(), nullptr) != 1)
        throw AppError(QStringLiteral("SHA-256 is not available from OpenSSL"));
}

// Has to stand after State's definition, since the unique_ptr can delete only a complete type.
Sha256::~Sha256() = default;

// Piece boundaries leave no trace: adding "ab" and then "c" gives the digest of "abc".
void Sha256::add(QByteArrayView bytes) { EVP_DigestUpdate(m_state->ctx, bytes.data(), size_t(bytes.size())); }

QByteArray Sha256::take()
{
    QByteArray out(32, '\0');
    unsigned int size = 0;
    EVP_DigestFinal_ex(m_state->ctx, reinterpret_cast<unsigned char*>(out.data()), &size);
    // A finished context takes no more data until it is started again; chainLink() and savesHold()
    // in Verify.cpp go on using the same object after take().
    EVP_DigestInit_ex(m_state->ctx, sha256Digest(), nullptr);
    return out;
}

QByteArray sha256(QByteArrayView bytes)
{
    QByteArray out(32, '\0');
    unsigned int size = 0;
    // One context a thread, used again: making one costs more than a short line's hash.
    thread_local const std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> ctx(EVP_MD_CTX_new(),
                                                                              EVP_MD_CTX_free);
    // Starting here drops whatever state the thread's previous call left in the context.
    EVP_DigestInit_ex(ctx.get(), sha256Digest(), nullptr);
    EVP_DigestUpdate(ctx.get(), bytes.data(), size_t(bytes.size()));
    EVP_DigestFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &size);
    return out;
}

SigningKey newSigningKey()
{
    initialiseSodium();
    SigningKey key;
    // Sized first, because libsodium writes 64 and 32 bytes through the bare pointers.
    key.secret.resize(crypto_sign_SECRETKEYBYTES);
    key.publicKey.resize(crypto_sign_PUBLICKEYBYTES);
    crypto_sign_keypair(reinterpret_cast<unsigned char*>(key.publicKey.data()),
                        reinterpret_cast<unsigned char*>(key.secret.data()));
    return key;
}

void writeSigningKey(const QString& fileName, const SigningKey& key)
{
    File file = File::createPrivate(fileName);
    // Nothing is removed on this path, so a file that was already there stays.
    if (!file.isOpen())
        throw AppError(QStringLiteral("Cannot make \"%1\": %2").arg(fileName, systemError(file.error())));
    const QByteArray text = "ed25519-secret " + key.secret.toHex() + '\n';
    // Stops at the first step that fails; the key counts as written only once it is synced and
    // closed, and otherwise the partial file is removed.
    const bool written = file.write(text) == 0 && file.sync() == 0 && file.close() == 0;
    if (!written) {
        removeFile(fileName);
        throw AppError(QStringLiteral("Cannot write \"%1\"").arg(fileName));
    }
}

SigningKey readSigningKey(const QString& fileName)
{
    initialiseSodium();
    const SmallFile f = readSmallFile(fileName, 64 * 1024);
    if (f.status == SmallFile::Status::Missing || f.status == SmallFile::Status::OpenFailed ||
        f.status == SmallFile::Status::ReadFailed)
        throw AppError(
            QStringLiteral("Cannot read the signing key \"%1\": %2").arg(fileName, systemError(f.error)));
    if (f.status == SmallFile::Status::NotRegular)
        throw AppError(QStringLiteral("The signing key \"%1\" is not a regular file").arg(fileName));
    // Refused before the content is looked at. The mode is shown as three octal digits, such as
    // 640.
    if (!f.ownerOnly())
        throw AppError(QStringLiteral("The signing key \"%1\" can be read by others (mode %2): "
                                      "keep it to its owner (chmod 600)")
                           .arg(fileName)
                           .arg(f.mode & 0777, 3, 8, QLatin1Char('0')));
    const QByteArray line = f.content.left(1024).trimmed();
    SigningKey key;
    // 15 is the length of the prefix. Without it the secret stays empty and fails the size test
    // below.
    if (line.startsWith("ed25519-secret "))
        key.secret = QByteArray::fromHex(line.mid(15));
    if (key.secret.size() != crypto_sign_SECRETKEYBYTES)
        throw AppError(QStringLiteral("\"%1\" is not a signing key of this program").arg(fileName));
    key.publicKey.resize(crypto_sign_PUBLICKEYBYTES);
    // The file holds the secret alone, so the public half is taken from it and the two cannot
    // disagree.
    crypto_sign_ed25519_sk_to_pk(reinterpret_cast<unsigned char*>(key.publicKey.data()),
                                 reinterpret_cast<const unsigned char*>(key.secret.constData()));
    return key;
}

QByteArray readPublicKey(const QString& hexOrFile)
{
    QByteArray text = hexOrFile.toLatin1().trimmed();
    // An existing file of that name wins over reading the argument as hex.
    if (QFileInfo(hexOrFile).isFile()) {
        QFile f(hexOrFile);
        if (!f.open(QIODevice::ReadOnly))
            throw AppError(QStringLiteral("Cannot read \"%1\": %2").arg(hexOrFile, f.errorString()));
        text = f.read(1024).trimmed();
    }
    if (text.startsWith("ed25519-public "))
        text = text.mid(15);
    const QByteArray key = QByteArray::fromHex(text);
    // fromHex() skips characters that are not hex digits, so the size alone would accept 64 digits
    // with others among them; turning the key back into hex catches that. Capital digits are
    // accepted.
    if (key.size() != crypto_sign_PUBLICKEYBYTES || key.toHex() != text.toLower())
        throw AppError(QStringLiteral("\"%1\" is not a public key (64 hex digits)").arg(hexOrFile));
    return key;
}

// Returns 64 raw bytes. libsodium reads 64 bytes from key.secret without being told its size, so
// the key must be a full one.
QByteArray sign(const SigningKey& key, QByteArrayView message)
{
    QByteArray signature(crypto_sign_BYTES, '\0');
    crypto_sign_detached(reinterpret_cast<unsigned char*>(signature.data()), nullptr,
                         reinterpret_cast<const unsigned char*>(message.data()), size_t(message.size()),
                         reinterpret_cast<const unsigned char*>(key.secret.constData()));
    return signature;
}

bool signatureHolds(QByteArrayView publicKey, QByteArrayView message, QByteArrayView signature)
{
    // libsodium gets no length for these two and would read past a shorter one. Verify.cpp passes
    // a signature decoded from a chain's text, which can have any size.
    if (publicKey.size() != crypto_sign_PUBLICKEYBYTES || signature.size() != crypto_sign_BYTES)
        return false;
    initialiseSodium();
    return crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature.data()),
                                       reinterpret_cast<const unsigned char*>(message.data()),
                                       size_t(message.size()),
                                       reinterpret_cast<const unsigned char*>(publicKey.data())) == 0;
}

// Each call draws a new salt, so one password gives a different text every time: compare with
// passwordMatches(), not with ==.
QByteArray hashPassword(const QString& password)
{
    initialiseSodium();
    const QByteArray utf8 = password.toUtf8();
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, utf8.constData(), size_t(utf8.size()), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                              crypto_pwhash_MEMLIMIT_INTERACTIVE, crypto_pwhash_ALG_ARGON2ID13) != 0)
        throw AppError(QStringLiteral("Not enough memory to hash the password"));
    // The text ends with a NUL inside the buffer, and only what comes before it is copied.
    return QByteArray(out);
}

// Salt and costs are read from the hash itself, so changing the costs in hashPassword() leaves
// older hashes usable. Text that is not such a hash gives false.
bool passwordMatches(const QByteArray& hash, const QString& password)
{
    initialiseSodium();
    const QByteArray utf8 = password.toUtf8();
    return crypto_pwhash_str_verify(hash.constData(), utf8.constData(), size_t(utf8.size())) == 0;
}

} // namespace ambrel

#include "platform/crypto.h"

#include <QByteArray>
#include <QCryptographicHash>
#include <QPasswordDigestor>
#include <QRandomGenerator>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "platform/paths.h"

namespace {

// A view of the caller's bytes, without a copy; the caller's string outlives the call.
QByteArray View(std::string_view bytes) {
    return QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

Sha256Digest Sha256(std::string_view bytes) {
    const QByteArray hash = QCryptographicHash::hash(View(bytes), QCryptographicHash::Sha256);
    Sha256Digest digest{};
    std::copy_n(reinterpret_cast<const std::uint8_t*>(hash.constData()), digest.size(),
                digest.begin());
    return digest;
}

bool Sha256OfFile(const std::string& path, Sha256Digest& digest) {
    // Only a regular file: opening a named pipe would wait for a writer. The path is taken as its
    // bytes, so that a name that is not UTF-8 names its own file.
    std::error_code ec;
    const std::filesystem::path file = PathFromText(path);
    if (!std::filesystem::is_regular_file(file, ec))
        return false;
    std::ifstream in(file, std::ios::binary);
    if (!in)
        return false;
    QCryptographicHash hash(QCryptographicHash::Sha256);
    std::vector<char> buffer(64 * 1024);
    while (in) {
        in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        hash.addData(QByteArrayView(buffer.data(), static_cast<qsizetype>(in.gcount())));
    }
    if (in.bad())
        return false;
    const QByteArray result = hash.result();
    std::copy_n(reinterpret_cast<const std::uint8_t*>(result.constData()), digest.size(),
                digest.begin());
    return true;
}

std::vector<std::uint8_t> Pbkdf2Sha256(std::string_view password, std::string_view salt,
                                       int iterations, std::size_t length) {
    if (iterations < 1 || length < 1)
        return {};
    const QByteArray key = QPasswordDigestor::deriveKeyPbkdf2(
        QCryptographicHash::Sha256, View(password), View(salt), iterations, length);
    // Qt answers a length it cannot derive with an empty key, never with a short one.
    if (static_cast<std::size_t>(key.size()) != length)
        return {};
    const auto* first = reinterpret_cast<const std::uint8_t*>(key.constData());
    return std::vector<std::uint8_t>(first, first + key.size());
}

std::vector<std::uint8_t> RandomBytes(std::size_t count) {
    std::vector<std::uint8_t> bytes;
    bytes.reserve(count);
    QRandomGenerator* source = QRandomGenerator::system();
    while (bytes.size() < count) {
        const quint32 word = source->generate();
        for (int i = 0; i < 4 && bytes.size() < count; ++i)
            bytes.push_back(static_cast<std::uint8_t>(word >> (8 * i)));
    }
    return bytes;
}

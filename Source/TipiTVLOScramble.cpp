// The reversible digit scrambling of the envelope and its integrity code.
//
// A scrambled text of an 8-bit text of n characters is 4n + 5 digits: one group of four per
// character (its code plus the offset, with leading zeros), the offset in four digits, and the
// mode digit: 7, groups in the order of the characters (the reader also takes 8, reverse order).
// The offset lies between 1 and 9744, so every group has exactly four digits.
#include "TipiTVLO.h"

#include <QCryptographicHash>
#include <QMutex>
#include <QRandomGenerator>
#include <QSysInfo>
#include <array>
#include <cstring>
#include <pwd.h>
#include <unistd.h>

namespace {

struct DigitTables {
    // The four digits of every number from 0 to 9999.
    std::array<std::array<char, 4>, 10000> groups{};
    DigitTables()
    {
        for (int n = 0; n < 10000; ++n) {
            groups[n][0] = char('0' + n / 1000);
            groups[n][1] = char('0' + n / 100 % 10);
            groups[n][2] = char('0' + n / 10 % 10);
            groups[n][3] = char('0' + n % 10);
        }
    }
};

const DigitTables &digits()
{
    static const DigitTables t;
    return t;
}

QMutex &stateMutex()
{
    static QMutex m;
    return m;
}

std::function<int()> &offsetSource()
{
    static std::function<int()> source;
    return source;
}

QByteArray &integrityKey()
{
    static QByteArray key;
    return key;
}

int nextOffset()
{
    {
        QMutexLocker lock(&stateMutex());
        if (offsetSource())
            return offsetSource()();
    }
    return int(QRandomGenerator::global()->bounded(1, 9745));
}

bool allBlank(const AnsiString &text)
{
    for (char c : text)
        if (static_cast<unsigned char>(c) > 32)
            return false;
    return true;
}

// A group of four characters as a number; the integer conversion error when it is none.
inline int groupValue(const char *p)
{
    const unsigned d0 = unsigned(p[0] - '0'), d1 = unsigned(p[1] - '0'), d2 = unsigned(p[2] - '0'),
                   d3 = unsigned(p[3] - '0');
    if ((d0 | d1 | d2 | d3) < 10)
        return int(d0 * 1000 + d1 * 100 + d2 * 10 + d3);
    return StrToInt(FromAnsi(p, 4));
}

QByteArray keyBytes()
{
    QMutexLocker lock(&stateMutex());
    if (integrityKey().isEmpty())
        throw Exception(QStringLiteral("Chiave di integrità non configurata: servono 32 cifre esadecimali maiuscole"));
    return integrityKey();
}

QString sha1Hex(const QByteArray &data)
{
    return QString::fromLatin1(QCryptographicHash::hash(data, QCryptographicHash::Sha1).toHex().toUpper());
}

} // namespace

AnsiString ScrambleText(const AnsiString &Text)
{
    if (allBlank(Text))
        return AnsiString();
    const int offset = nextOffset();
    const auto &g = digits().groups;
    AnsiString out(Text.size() * 4 + 5, Qt::Uninitialized);
    char *dst = out.data();
    for (const char c : Text) {
        std::memcpy(dst, g[static_cast<unsigned char>(c) + offset].data(), 4);
        dst += 4;
    }
    std::memcpy(dst, g[offset].data(), 4);
    dst[4] = '7';
    return out;
}

AnsiString UnscrambleText(const AnsiString &S)
{
    if (allBlank(S))
        return AnsiString();
    const qsizetype L = S.size();
    // Offset and mode need five characters; a shorter text is not a scrambled one.
    if (L < 5)
        RaiseIntegerError(FromAnsi(S));
    const char *p = S.constData();
    const int offset = StrToInt(FromAnsi(p + L - 5, 4));
    const int mode = StrToInt(FromAnsi(p + L - 1, 1));
    if (mode != 7 && mode != 8)
        return AnsiString();

    const qsizetype groups = L / 4;
    AnsiString out(groups, Qt::Uninitialized);
    char *dst = out.data();
    for (qsizetype i = 0; i < groups; ++i) {
        const int code = ((groupValue(p + 4 * i) - offset) % 256 + 256) % 256;
        dst[mode == 7 ? i : groups - 1 - i] = char(code);
    }
    return TrimAnsi(out);
}

void SetScrambleOffsetSource(std::function<int()> Source)
{
    QMutexLocker lock(&stateMutex());
    offsetSource() = std::move(Source);
}

bool IsValidIntegrityKey(const QString &Key)
{
    if (Key.size() != 32)
        return false;
    for (QChar c : Key)
        if (!((c >= u'0' && c <= u'9') || (c >= u'A' && c <= u'F')))
            return false;
    return true;
}

void SetIntegrityKey(const QString &Key)
{
    if (!IsValidIntegrityKey(Key))
        throw Exception(QStringLiteral("Chiave di integrità non valida: servono 32 cifre esadecimali maiuscole"));
    QMutexLocker lock(&stateMutex());
    integrityKey() = Key.toLatin1();
}

void ClearIntegrityKey()
{
    QMutexLocker lock(&stateMutex());
    integrityKey().clear();
}

bool HasIntegrityKey()
{
    QMutexLocker lock(&stateMutex());
    return !integrityKey().isEmpty();
}

QString AuthInfoMAC(const TAuthInfoTVLO &A)
{
    QByteArray data = ToAnsi(A.NomeUtente);
    data += ToAnsi(A.AuthKey);
    data += QByteArray::number(int(A.AuthType));
    data += ToAnsi(A.AuthKeyMachine);
    data += keyBytes();
    return sha1Hex(data);
}

QString CommandMAC(const TCommandTVLO &C)
{
    const QByteArray key = keyBytes();
    QByteArray data;
    data.reserve(C.TiqParam1.size() + C.TiqParam2.size() + C.TiqParam3.size() + C.TiqParam4.size()
                 + C.TiqInfo.size() + 128);
    data += QByteArray::number(int(C.AppInfo.AppType));
    data += ToAnsi(C.AppInfo.VersionStr);
    data += AuthInfoMAC(C.AuthInfo).toLatin1();
    data += QByteArray::number(int(C.Command));
    data += "P1" + ToAnsi(C.TiqParam1);
    data += "P2" + ToAnsi(C.TiqParam2);
    data += "P3" + ToAnsi(C.TiqParam3);
    data += "P4" + ToAnsi(C.TiqParam4);
    data += ToAnsi(C.TiqInfo);
    data += C.TiqResult ? "true" : "false";
    data += key;
    return sha1Hex(data);
}

bool SameMAC(const QString &A, const QString &B)
{
    if (A.size() != B.size())
        return false;
    char16_t diff = 0;
    for (qsizetype i = 0; i < A.size(); ++i)
        diff |= A[i].unicode() ^ B[i].unicode();
    return diff == 0;
}

QString GetComputerNameText()
{
    return TrimText(QSysInfo::machineHostName());
}

QString GetWindowsUserName()
{
    // The account that runs the program, from the password database: not $USER, which the
    // caller's environment may set to anything.
    const passwd *pw = getpwuid(geteuid());
    return pw && pw->pw_name ? TrimText(QString::fromLocal8Bit(pw->pw_name)) : QString();
}

void SetAuthKeyMachine(TAuthInfoTVLO &A)
{
    A.AuthKeyMachine = u'$' + GetComputerNameText() + u'$' + GetWindowsUserName() + u'$';
}

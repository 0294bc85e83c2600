// The integrity code's hash, for the units of the envelope: SHA-1 over pieces of 8-bit text,
// and the command's code fed piece by piece by a writer or reader that never holds the
// covered texts whole.
#pragma once

#include <QByteArrayView>
#include <QCryptographicHash>
#include <QString>

#include "TipiTVLO.h"

struct evp_md_ctx_st;

// SHA-1 over pieces of 8-bit text, fed one after the other (no separators): with the crypto
// library (the processor's SHA instructions where it has them), else with QCryptographicHash.
class TMacHash
{
public:
    TMacHash();
    ~TMacHash();
    TMacHash(const TMacHash &) = delete;
    TMacHash &operator=(const TMacHash &) = delete;

    TMacHash &operator<<(QByteArrayView Bytes);
    TMacHash &operator<<(const QString &Text);
    TMacHash &operator<<(int Number);
    // 40 upper-case hexadecimal digits; empty if the library failed, which matches no code.
    QString Result();

private:
    evp_md_ctx_st *FCtx = nullptr;
    bool FFailed = false;
    QCryptographicHash FHash;
};

// CommandMAC of a command whose covered texts come in pieces, in the order of the code: the
// constructor takes what comes before the parameters, Param(K) opens parameter K (1 to 4), Add
// takes the bytes of the open text in the code page (after the fourth parameter, the info
// text's), and Result closes the code.
class TCommandMACStream
{
public:
    TCommandMACStream(const TCommandTVLO &C, const QString &AuthMAC, QByteArrayView VersionStr);
    void Param(int K);
    void Add(QByteArrayView Bytes) { FHash << Bytes; }
    QString Result(bool TiqResult);

private:
    TMacHash FHash;
    QByteArray FKey;
};

// Changes whenever the integrity key is set or cleared: what was computed with the key before
// is known by it to be stale.
quint64 IntegrityKeyGeneration();

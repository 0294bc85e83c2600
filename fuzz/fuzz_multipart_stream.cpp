// The service's streaming multipart reader on any body, fed whole and then in pieces cut where
// the input's first byte says: both must give the same parts with the same contents, or both
// refuse the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

#include "Service/SoapWire.h"
#include "SysText.h"

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

struct TMemorySink : TMimePartSink
{
    QByteArray Bytes;
    void Write(const char *Data, qsizetype Size) override { Bytes.append(Data, Size); }
};

struct TResult
{
    bool Read = false;
    std::vector<QByteArray> Parts; // Content-ID, type and content of each
    int Root = -1;
    bool operator==(const TResult &) const = default;
};

TResult feed(const QByteArray &Type, const QByteArray &Body, qsizetype Step)
{
    TResult r;
    std::vector<std::unique_ptr<TMemorySink>> sinks;
    try {
        TMultipartStreamReader reader(Type, [&](const TMimePart &) {
            sinks.push_back(std::make_unique<TMemorySink>());
            return sinks.back().get();
        });
        unsigned s = unsigned(Step);
        for (qsizetype at = 0; at < Body.size();) {
            const qsizetype n = qMin(Body.size() - at, 1 + qsizetype((s = s * 1103515245u + 12345u) % (2 * Step)));
            reader.Feed(Body.constData() + at, n);
            at += n;
        }
        reader.Finish();
        for (int i = 0; i < reader.Parts().size(); ++i) {
            const TMimePart &p = reader.Parts()[i];
            require(p.Length == sinks[size_t(i)]->Bytes.size());
            r.Parts.push_back(p.ContentId + '\n' + p.ContentType + '\n' + sinks[size_t(i)]->Bytes);
        }
        require(sinks.size() == size_t(reader.Parts().size()) && reader.Parts().size() <= TMultipartStreamReader::kMaxParts);
        r.Root = reader.Root();
        r.Read = true;
    } catch (const Exception &) {
        r = TResult();
    }
    return r;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    const qsizetype step = 1 + data[0] % 61;
    const QByteArray body(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    const QByteArray type = "multipart/related; type=\"text/xml\"; start=\"<r>\"; boundary=\"=_b\"";
    require(feed(type, body, body.size() + 1) == feed(type, body, step));
    return 0;
}

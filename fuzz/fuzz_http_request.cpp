// The service's HTTP request reader on any bytes, fed whole and then in pieces cut where the
// input's first bytes say: both feedings must meet the same requests, bodies and refusals, and
// no body may pass its declared length or the limit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "Service/HttpRequestParser.h"

namespace {

constexpr qint64 kMaxBody = 4096;
constexpr qsizetype kMaxHead = 1024;

void require(bool condition)
{
    if (!condition)
        std::abort();
}

// What a feeding met, in order: one text per head, body and end, and the refusal.
struct TTrace
{
    std::vector<QByteArray> Events;
    int Error = 0;
    bool operator==(const TTrace &) const = default;
};

TTrace feed(const QByteArray &Input, const std::vector<qsizetype> &Cuts)
{
    THttpRequestParser parser(kMaxBody, kMaxHead);
    TTrace trace;
    QByteArray body;
    qsizetype from = 0;
    for (size_t piece = 0; piece <= Cuts.size() && !trace.Error; ++piece) {
        const qsizetype to = piece < Cuts.size() ? Cuts[piece] : Input.size();
        qsizetype at = from;
        for (;;) {
            qsizetype used = 0;
            QByteArrayView view;
            const auto event = parser.Parse(Input.constData() + at, to - at, used, view);
            require(used >= 0 && used <= to - at);
            at += used;
            if (event == THttpRequestParser::TEvent::NeedMore) {
                require(at == to);
                break;
            }
            if (event == THttpRequestParser::TEvent::Error) {
                trace.Error = parser.ErrorStatus();
                break;
            }
            if (event == THttpRequestParser::TEvent::Head) {
                const THttpRequestHead &h = parser.Head();
                require(h.ContentLength <= kMaxBody && (h.Chunked == (h.ContentLength < 0)));
                QByteArray text = h.Method + ' ' + h.Target + ' ' + QByteArray::number(h.ContentLength);
                for (const auto &[name, value] : h.Headers)
                    text += '\n' + name + ':' + value;
                trace.Events.push_back(text);
                body.clear();
            } else if (event == THttpRequestParser::TEvent::Body) {
                require(view.data() >= Input.constData() && view.data() + view.size() <= Input.constData() + to);
                body += view.toByteArray();
                require(body.size() <= kMaxBody && parser.BodyReceived() == body.size());
            } else {
                const THttpRequestHead &h = parser.Head();
                require(h.Chunked || body.size() == h.ContentLength);
                trace.Events.push_back("body " + body);
            }
        }
        from = to;
    }
    return trace;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    // The first byte sets how the rest is cut.
    const unsigned step = 1 + data[0] % 97;
    const QByteArray input(reinterpret_cast<const char *>(data + 1), qsizetype(size - 1));
    std::vector<qsizetype> cuts;
    unsigned s = step;
    for (qsizetype at = 0; at < input.size(); at += 1 + (s = s * 1103515245u + 12345u) % (2 * step))
        if (at > 0)
            cuts.push_back(at);
    require(feed(input, {}) == feed(input, cuts));
    return 0;
}

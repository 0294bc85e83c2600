// The rich-text reader on any bytes: it never crashes, never recurses without bound, reads
// only RTF as RTF, and never yields more characters than the input could stand for.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "RtfParser.h"

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray input(reinterpret_cast<const char *>(data), qsizetype(size));
    TRtfDocument doc;
    const bool rtf = ParseRtf(input, doc);
    require(rtf == IsRtfText(input));
    if (!rtf) {
        require(doc.Paragraphs.isEmpty());
        return 0;
    }
    // Every character comes from at least one byte of the input.
    qsizetype chars = 0;
    for (const TRtfParagraph &p : doc.Paragraphs)
        for (const TRtfRun &r : p.Runs) {
            require(!r.Text.isEmpty());
            require(r.FontSizeHalfPoints > 0);
            chars += r.Text.size();
        }
    require(chars <= input.size());
    require(doc.Paragraphs.size() <= input.size());
    return 0;
}

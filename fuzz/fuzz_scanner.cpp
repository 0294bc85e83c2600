// The XML scanner and attribute readers on any bytes: they may reject the text with their
// positioned message, never read outside it, and give spans that lie within the element.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "XMLFunzioni.h"

namespace {

void require(bool condition)
{
    if (!condition)
        std::abort();
}

bool within(qsizetype first, qsizetype last, qsizetype low, qsizetype high)
{
    return (first == 0 && last == 0) || (low <= first && first <= last && last <= high);
}

const char *const kNames[] = {"A", "x", "y", "Name", "MAC", "TiqCommand", "FileInfo"};

void readAttributes(const AnsiString &text, qsizetype start, qsizetype end)
{
    for (const char *name : kNames) {
        try {
            AnsiString value;
            if (GetXMLAttribute(name, text, start, end, value))
                require(value.size() <= text.size());
        } catch (const Exception &) {
        }
        try { GetXMLAttrStr(name, text, QString(), start, end); } catch (const Exception &) {}
        try { GetXMLAttrInt(name, text, 0, start, end); } catch (const Exception &) {}
        try { GetXMLAttrInt64(name, text, 0, start, end); } catch (const Exception &) {}
        try { GetXMLAttrIntSafe(name, text, 5, start, end); } catch (const Exception &) {}
        try { GetXMLAttrFloat(name, text, start, end, 0); } catch (const Exception &) {}
        try { GetXMLAttrBool(name, text, false, start, end); } catch (const Exception &) {}
        try { GetXMLAttrDateTime(name, text, start, end, -1); } catch (const Exception &) {}
        try { GetXMLAttrEnum(name, text, TEnumType{"T", 0, 3}, 1, start, end); } catch (const Exception &) {}
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const AnsiString text(reinterpret_cast<const char *>(data), qsizetype(size));
    const qsizetype n = text.size();

    for (const char *name : kNames) {
        // The whole text, as callers pass it, then a window chosen by the first two bytes.
        const qsizetype windows[2][2] = {{1, n}, {n ? 1 + data[0] % (n + 1) : 1, n ? n - data[n - 1] % (n + 1) : 0}};
        for (const auto &w : windows) {
            try {
                TXMLElementSpan e;
                if (!FindXMLElement(name, text, w[0], w[1], e))
                    continue;
                require(w[0] <= e.ElemStart && e.ElemStart < e.ElemEnd && e.ElemEnd <= w[1] && e.ElemEnd <= n);
                require(within(e.AttrStart, e.AttrEnd, e.ElemStart, e.ElemEnd));
                require(within(e.ContStart, e.ContEnd, e.ElemStart, e.ElemEnd));
                readAttributes(text, e.AttrStart, e.AttrEnd);
            } catch (const Exception &) {
            }
        }
    }
    // Any span, even one that the scanner would never give.
    readAttributes(text, 1, n);
    readAttributes(text, n / 2, n + 3);

    // What the writer writes, the reader reads back (up to the first NUL).
    QByteArray element("<A ");
    WriteXMLAttr(element, "x", text);
    WriteXMLText(element, QStringLiteral("/>"));
    TXMLElementSpan e;
    require(FindXMLElement("A", element, 1, element.size(), e));
    AnsiString value;
    require(GetXMLAttribute("x", element, e.AttrStart, e.AttrEnd, value));
    const qsizetype nul = text.indexOf('\0');
    require(value == (nul < 0 ? text : text.left(nul)));
    require(XMLUnescape(XMLEscape(value)) == value);
    return 0;
}

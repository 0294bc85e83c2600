#include "SoapPlainParams.h"

#include "AsciiRuns.h"

namespace {

bool plainText(const char *p, qsizetype n)
{
    if (DigitRun(p, n) == n)
        return true;
    // No entity, no "]]>", no CR (which the reader turns into LF), nothing above ASCII.
    for (qsizetype i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(p[i]);
        if (!((c >= 0x20 && c < 0x7F && c != '&' && c != '>') || c == '\t' || c == '\n'))
            return false;
    }
    return true;
}

} // namespace

bool CutPlainParams(const QByteArray &Xml, TPlainParamsCut &Out)
{
    const qsizetype open = Xml.indexOf("<aParams");
    if (open < 0)
        return false;
    const qsizetype gt = Xml.indexOf('>', open);
    if (gt < 0 || Xml.at(gt - 1) == '/')
        return false;
    const char after = Xml.at(open + 8);
    if (after != ' ' && after != '>' && after != '\t' && after != '\n' && after != '\r')
        return false;
    const qsizetype lt = Xml.indexOf('<', gt + 1);
    if (lt < 0)
        return false;
    const char *text = Xml.constData() + gt + 1;
    const qsizetype length = lt - gt - 1;
    const bool digits = DigitRun(text, length) == length;
    if (!digits && !plainText(text, length))
        return false;
    // A marker already in the envelope would make the cut ambiguous; digits hold none, so the
    // search for one skips them.
    const QByteArrayView marker(PlainParamsMarker);
    if (digits ? (QByteArrayView(Xml.constData(), gt + 1).contains(marker)
                  || QByteArrayView(Xml.constData() + lt, Xml.size() - lt).contains(marker))
               : Xml.contains(marker))
        return false;
    Out.From = gt + 1;
    Out.To = lt;
    Out.Cut.clear();
    Out.Cut.reserve(Xml.size() - (lt - Out.From) + qsizetype(sizeof PlainParamsMarker));
    Out.Cut.append(Xml.constData(), Out.From).append(PlainParamsMarker).append(Xml.constData() + lt, Xml.size() - lt);
    return true;
}

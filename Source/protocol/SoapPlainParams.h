// The text of a SOAP envelope's aParams, taken straight from its bytes.
//
// aParams holds the scrambled command envelope: from tens of kilobytes to millions of digits,
// which an XML reader decodes and gathers piece by piece. When the text of the first
// "<aParams ...>" start tag is plain ASCII that the reader would give back as it stands, the
// envelope can be read with a marker in place of that text: the marker coming back as aParams
// proves that the bytes were the element's text, which is then taken as it stands.
#pragma once

#include <QByteArray>
#include <QByteArrayView>

inline constexpr char PlainParamsMarker[] = "TaveloPlainParamsMarker";

struct TPlainParamsCut
{
    QByteArray Cut;       // the envelope with the marker in place of the text
    qsizetype From = 0;   // the text's place in the envelope
    qsizetype To = 0;

    bool IsMarker(QByteArrayView Params) const { return Params == QByteArrayView(PlainParamsMarker); }
    QByteArray Text(const QByteArray &Xml) const { return Xml.mid(From, To - From); }
};

// False when the envelope has no such text (no aParams, an empty element, a text with an
// entity, a CR, a "]]>" or anything above ASCII, or the marker already in the envelope).
bool CutPlainParams(const QByteArray &Xml, TPlainParamsCut &Out);

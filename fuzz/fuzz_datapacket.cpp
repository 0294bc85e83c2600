// The data-packet reader on any bytes. A packet it reads is written and read again: the second
// reading must equal the first, and writing it must give the same text again.
#include "FuzzSupport.h"

#include <cmath>
#include <cstring>

#include "DataPacket.h"

namespace {

bool sameValue(const QVariant &a, const QVariant &b)
{
    if (a.isValid() != b.isValid())
        return false;
    if (!a.isValid())
        return true;
    if (a.typeId() != b.typeId())
        return false;
    if (a.typeId() == QMetaType::Double) {
        const double x = a.toDouble(), y = b.toDouble();
        return (std::isnan(x) && std::isnan(y)) || std::memcmp(&x, &y, sizeof x) == 0;
    }
    return a == b;
}

bool samePacket(const TDataPacket &a, const TDataPacket &b)
{
    if (a.Fields.size() != b.Fields.size() || a.Params != b.Params || a.Rows.size() != b.Rows.size())
        return false;
    for (qsizetype i = 0; i < a.Fields.size(); ++i) {
        const TPacketField &f = a.Fields[i], &g = b.Fields[i];
        if (f.Name != g.Name || f.Type != g.Type || f.Size != g.Size || f.TypeName != g.TypeName
            || f.SubTypeName != g.SubTypeName)
            return false;
    }
    for (qsizetype r = 0; r < a.Rows.size(); ++r) {
        if (a.Rows[r].size() != b.Rows[r].size())
            return false;
        for (qsizetype i = 0; i < a.Rows[r].size(); ++i)
            if (!sameValue(a.Rows[r][i], b.Rows[r][i]))
                return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    TDataPacket first;
    try {
        DataPacketFromXML(fuzzBytes(data, size), first);
    } catch (const Exception &) {
        return 0;
    }
    const QByteArray written = DataPacketToXML(first);
    TDataPacket second;
    try {
        DataPacketFromXML(written, second);
    } catch (const Exception &) {
        require(false);
    }
    require(samePacket(first, second));
    require(DataPacketToXML(second) == written);
    return 0;
}

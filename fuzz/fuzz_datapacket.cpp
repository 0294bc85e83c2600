// The data-packet reader on any bytes. The quick reader, wherever it takes the bytes, must read
// exactly what the full reader reads, and decline wherever the full reader refuses them. A
// packet that is read is written and read again: the second reading must equal the first, and
// writing it must give the same text again.
#include "FuzzSupport.h"

#include "DataPacket.h"

using PacketReaders::SamePackets;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QByteArray bytes = fuzzBytes(data, size);
    TDataPacket quick;
    const bool quickRead = PacketReaders::ReadQuick(bytes, quick);
    TDataPacket first;
    try {
        PacketReaders::ReadFull(bytes, first);
    } catch (const Exception &) {
        require(!quickRead);
        return 0;
    }
    require(!quickRead || SamePackets(quick, first));
    const QByteArray written = DataPacketToXML(first);
    TDataPacket second, quickSecond;
    try {
        PacketReaders::ReadFull(written, second);
    } catch (const Exception &) {
        require(false);
    }
    require(SamePackets(first, second));
    require(!PacketReaders::ReadQuick(written, quickSecond) || SamePackets(quickSecond, second));
    require(DataPacketToXML(second) == written);
    return 0;
}

// The UDP relay's commands on any data, as 8-bit text the way the library hands them over:
// the first byte picks the code (100 to 103, or one that is no command). The three parts
// joined again give the data back, and a port read back from its number stays the same.
#include "FuzzSupport.h"

#include "Source/Wrapper/QNText.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0)
        return 0;
    const int code = 100 + data[0] % 5;
    const QString text = QString::fromLatin1(fuzzBytes(data + 1, size - 1));

    QString a, b, c;
    SplitUdpCommandData(text, a, b, c);
    const qsizetype bars = text.count(u'|');
    if (bars >= 2)
        require(a + u'|' + b + u'|' + c == text && !a.contains(u'|') && !b.contains(u'|'));
    else if (bars == 1)
        require(a + u'|' + b == text && c.isEmpty());
    else
        require(a == text && b.isEmpty() && c.isEmpty());

    const TUdpCommand command = ReadUdpCommand(code, text);
    switch (code) {
    case 100:
        require(command.Kind == TUdpCommand::StartListener && command.Host.isEmpty() && command.Payload.isEmpty());
        break;
    case 101:
    case 102:
        require(command.Kind == (code == 101 ? TUdpCommand::SendData : TUdpCommand::IncomingData));
        require(command.Host == a && command.Payload == c);
        break;
    case 103:
        require(command.Kind == TUdpCommand::StopListener);
        break;
    default:
        require(command.Kind == TUdpCommand::None);
        break;
    }
    require(StrToIntDefault(QString::number(command.Port), -1) == command.Port);
    return 0;
}

// The command reader on any element text, scrambled twice first as the service would send it
// (raw bytes would never pass the digit check). A command that is read back is written again
// and must read back the same.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "TipiTVLO.h"

namespace {

// The fuzzing key, also the one the seeds were made with; the program has no key of its own.
const bool keySet = [] {
    SetIntegrityKey(QStringLiteral("00112233445566778899AABBCCDDEEFF"));
    return true;
}();

void require(bool condition)
{
    if (!condition)
        std::abort();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const AnsiString text(reinterpret_cast<const char *>(data), qsizetype(size));
    const AnsiString reply = ScrambleText(ScrambleText(text));

    TCommandTVLO c;
    c.TiqParam1 = QStringLiteral("before");
    try {
        ReadCommand(c, reply);
    } catch (const Exception &) {
        // A failed read leaves a cleared record (the outer digits are always sound here).
        require(c.TiqParam1.isEmpty() && c.Command == ecNone && c.AuthInfo.NomeUtente.isEmpty());
        return 0;
    }

    TCommandTVLO again;
    ReadCommand(again, CommandToXML(c)); // raises, and so fails, if the written text were not read
    require(again.AuthInfo.NomeUtente == c.AuthInfo.NomeUtente && again.AuthInfo.AuthKey == c.AuthInfo.AuthKey
            && again.AuthInfo.AuthType == c.AuthInfo.AuthType
            && again.AuthInfo.AuthKeyMachine == c.AuthInfo.AuthKeyMachine
            && again.AuthInfo.IsOprtrQUISMA == c.AuthInfo.IsOprtrQUISMA
            && again.AuthInfo.Description == c.AuthInfo.Description);
    require(again.AppInfo.AppType == c.AppInfo.AppType && again.AppInfo.VersionStr == c.AppInfo.VersionStr
            && FloatToStr(again.AppInfo.Version) == FloatToStr(c.AppInfo.Version));
    require(again.Command == c.Command && again.TiqParam1 == c.TiqParam1 && again.TiqParam2 == c.TiqParam2
            && again.TiqParam3 == c.TiqParam3 && again.TiqParam4 == c.TiqParam4 && again.TiqInfo == c.TiqInfo
            && again.TiqState == c.TiqState && again.TiqResult == c.TiqResult);
    return 0;
}

// The record readers on any text. The scanner-based readers may raise the program's Exception
// by design; the document-based ones never raise. Whatever a document-based reader accepts must
// read back the same after writing it out again, and so must a file record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "TipiTVLO.h"

namespace {

template <typename F>
void tolerant(F &&read)
{
    try {
        read();
    } catch (const Exception &) {
    }
}

void check(bool ok)
{
    if (!ok)
        std::abort();
}

void documents(const QString &text)
{
    TSharedInfo s;
    SharedInfoFromXML(s, text);
    TSharedInfo s2;
    SharedInfoFromXML(s2, SharedInfoToXML(s));
    check(s2.Cartella == s.Cartella && s2.IsShared == s.IsShared && s2.Users == s.Users && s2.Read == s.Read
          && s2.Write == s.Write && s2.Admin == s.Admin && s2.AllUserRead == s.AllUserRead
          && s2.AllUserWrite == s.AllUserWrite && s2.Info == s.Info);

    TCrewLiveUser u, u2;
    CrewLiveUserFromXML(u, text);
    CopyCrewLiveUser(u2, u);
    check(u2.user_id == u.user_id && u2.user_type == u.user_type && u2.status == u.status
          && u2.nickname == u.nickname && u2.public_description == u.public_description
          && u2.quisma_id == u.quisma_id && u2.quisma_username == u.quisma_username && u2.ALIAS == u.ALIAS);

    TSharedDesktopData d, d2;
    DesktopDataFromXML(d, text);
    DesktopDataFromXML(d2, DesktopDataToXML(d));
    check(d2.DesktopWidth == d.DesktopWidth && d2.DesktopHeight == d.DesktopHeight);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const QString text = FromAnsi(reinterpret_cast<const char *>(data), qsizetype(size));

    tolerant([&] {
        TFileProperties f;
        FilePropertiesFromXML(f, text);
        TFileProperties g;
        FilePropertiesFromXML(g, FilePropertiesToXML(f));
        // Dates travel without their time of day.
        check(g.IdParent == f.IdParent && g.IdFile == f.IdFile && g.FileName == f.FileName
              && g.TipoFile == f.TipoFile && g.Dimensione == f.Dimensione && g.SpazioUsato == f.SpazioUsato
              && g.DataOraCreazione == DateOf(f.DataOraCreazione) && g.DataOra == DateOf(f.DataOra)
              && g.DataOraReadOnly == DateOf(f.DataOraReadOnly) && g.ReadOnly == f.ReadOnly
              && g.UserLock == f.UserLock && g.Info == f.Info);
    });
    tolerant([&] {
        TAppInfoTVLO a;
        AppInfoFromXML(a, text);
    });
    tolerant([&] {
        TServerSummary s;
        ServerSummaryFromXML(s, text);
    });

    documents(text);
    // The same bytes as UTF-8, for characters beyond the code page.
    documents(QString::fromUtf8(reinterpret_cast<const char *>(data), qsizetype(size)));
    return 0;
}

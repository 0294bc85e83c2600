// The maker's services list against the stand-in service: loaded at log-on, a second load
// within ten minutes only refreshes the presences, log-off forgets it; the columns come from
// the list; a list out of order, an unreadable one and a failed fetch.
#include <gtest/gtest.h>

#include <QFile>
#include <QTemporaryDir>
#include <QTime>

#include "SessionTestSupport.h"
#include "TVLWrapper.h"

using namespace servicetest;

namespace {

int MinuteOfDay()
{
    const QTime t = QTime::currentTime();
    return t.hour() * 60 + t.minute();
}

class ServicesTest : public SessionFixture
{
protected:
    void AddAccounts() override
    {
        SessionFixture::AddAccounts();
        AddUser(QStringLiteral("help@tavelo.test"), QStringLiteral("pw-help"), atUtenteGenerico, QStringLiteral("Help"));
    }

    void SetUpService() override
    {
        ASSERT_TRUE(FDir.isValid());
        Options.ServicesFile = FDir.filePath(QStringLiteral("services.xml"));
        WriteServices(TwoServices);
        SessionFixture::SetUpService();
        if (HasFailure())
            return;
        CreateSession();
    }

    void WriteServices(const QString &Text)
    {
        QFile f(FDir.filePath(QStringLiteral("services.xml")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(Text.toUtf8());
    }

    bool LogOnAnna() { return Session->LogOn(QStringLiteral("anna@example.it"), QStringLiteral("pw-anna"), false, QString()); }

    // Each row as its fields' texts joined by "|", rows by " / ".
    QString Rows() const
    {
        const TServicesTable &t = Session->TblQUISMAServices;
        QStringList rows;
        for (int r = 0; r < t.RecordCount(); ++r) {
            QStringList cells;
            for (int f = 0; f < t.FieldCount(); ++f)
                cells << t.Text(r, t.Field(f).Name);
            rows << cells.join(QLatin1Char('|'));
        }
        return rows.join(QStringLiteral(" / "));
    }

    // Each field as name, "b" or "s" for its type and "-" when hidden.
    QString Fields() const
    {
        const TServicesTable &t = Session->TblQUISMAServices;
        QStringList fields;
        for (int f = 0; f < t.FieldCount(); ++f)
            fields << t.Field(f).Name + (t.Field(f).IsBoolean ? QStringLiteral(":b") : QStringLiteral(":s")) +
                          (t.Field(f).Visible ? QString() : QStringLiteral("-"));
        return fields.join(QLatin1Char(' '));
    }

    const QString TwoServices = QStringLiteral(
        "<LIST MessageDontWork=\"Fuori servizio\" IsHungUp=\"False\">"
        "<SERVICES HiddensFields=\"email;Stato\">"
        "<S Nome=\"Help desk\" Email=\"help@tavelo.test\" Stato=\"x\" Attivo=\"TRUE\" Livello=\"1\"/>"
        "<S Nome=\"Vendite\" Email=\"vendite@tavelo.test\" Attivo=\"yes\" Livello=\"2\"/>"
        "</SERVICES></LIST>");
    QTemporaryDir FDir;
};

TEST_F(ServicesTest, LoadedAtLogOnRefreshedWithinTenMinutesForgottenAtLogOff)
{
    ASSERT_TRUE(LogOnAnna()) << Boxes.Texts().join('|').toStdString();
    const TServicesTable &t = Session->TblQUISMAServices;
    ASSERT_TRUE(t.IsOpen());
    EXPECT_EQ(t.Tag(), MinuteOfDay());
    // A capital Boolean text makes a Boolean column, a number a string column; "yes" reads
    // False; the hidden names match whatever their letter case; Stato is the presence (the
    // help desk's account is known and off line, the other one unknown).
    EXPECT_EQ(Fields(), QStringLiteral("Nome:s Email:s- Stato:s- Attivo:b Livello:s"));
    EXPECT_EQ(Rows(), QStringLiteral("Help desk|help@tavelo.test|0|true|1 / Vendite|vendite@tavelo.test|-1|false|2"));

    // The help desk comes on line; the list changes at the service, but a load within ten
    // minutes only refreshes the presences.
    TDMPrg helpPrg(nullptr);
    TDMClientTVLO help(&helpPrg, BaseUrl(), TDMPrg::ProgramAppInfo(), nullptr);
    ASSERT_TRUE(help.LogOn(QStringLiteral("help@tavelo.test"), QStringLiteral("pw-help"), false, QString()));
    WriteServices(QStringLiteral("<L><SERVICES><S Nome=\"Altro\"/></SERVICES></L>"));
    QString message = QStringLiteral("old");
    EXPECT_FALSE(Session->LoadServices(message, true));
    EXPECT_EQ(message, QString());
    EXPECT_EQ(Rows(), QStringLiteral("Help desk|help@tavelo.test|1|true|1 / Vendite|vendite@tavelo.test|-1|false|2"));

    // Log-off closes the table and clears the tag; the next log-on loads the list again.
    ASSERT_TRUE(Session->LogOff());
    EXPECT_FALSE(t.IsOpen());
    EXPECT_EQ(t.Tag(), 0);
    EXPECT_EQ(t.RecordCount(), 0);
    ASSERT_TRUE(LogOnAnna());
    EXPECT_EQ(Fields(), QStringLiteral("Nome:s"));
    EXPECT_EQ(Rows(), QStringLiteral("Altro"));
    EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();
}

TEST_F(ServicesTest, ListsOutOfOrderEmptyUnreadableAndMissing)
{
    ASSERT_TRUE(LogOnAnna());
    const struct
    {
        const char *Text;
        bool ShowMessage;
        bool Result;
        const char *Message;
        const char *Box; // the box shown, empty for none
        bool Open;
    } cases[] = {
        {"<R MessageDontWork=\"Servizi sospesi\" IsHungUp=\"TRUE\"><SERVICES><S A=\"1\"/></SERVICES></R>", true, true,
         "Servizi sospesi", "Servizi sospesi", false},
        {"<R MessageDontWork=\"Servizi sospesi\" IsHungUp=\"true\"><SERVICES><S A=\"1\"/></SERVICES></R>", false, true,
         "Servizi sospesi", "", false},
        {"<R><SERVICES HiddensFields=\"\"></SERVICES></R>", true, true, "", "", false},
        {"<R MessageDontWork=\"m\"/>", true, false, "m", "", false},
        {"not a list", true, false, "", "", false},
        {"", true, false, "", "", false},
        {"<R><SERVICES><S Only=\"x\"/></SERVICES></R>", true, true, "", "", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Text);
        WriteServices(QString::fromUtf8(c.Text));
        Session->TblQUISMAServices.SetTag(0);
        Boxes.Boxes.clear();
        QString message;
        EXPECT_EQ(Session->LoadServices(message, c.ShowMessage), c.Result);
        EXPECT_EQ(message, QString::fromUtf8(c.Message));
        EXPECT_EQ(Session->TblQUISMAServices.IsOpen(), c.Open);
        if (*c.Box) {
            ASSERT_EQ(Boxes.Boxes.size(), 1u);
            EXPECT_EQ(Boxes.Boxes[0].Text, QString::fromUtf8(c.Box));
            EXPECT_EQ(Boxes.Boxes[0].Caption, QStringLiteral("ATTENZIONE"));
            EXPECT_EQ(Boxes.Boxes[0].Flags & MB_ICONMASK, MB_ICONQUESTION);
        } else {
            EXPECT_TRUE(Boxes.Boxes.empty()) << Boxes.Texts().join('|').toStdString();
        }
        EXPECT_EQ(Session->StateFlags() & (sfServicesLoad | sfServiceStatusUpdate), 0u);
    }
    // Without Email and Stato columns the presences are left alone.
    EXPECT_EQ(Rows(), QStringLiteral("x"));
}

TEST_F(ServicesTest, AFailedFetchLeavesTheTableAsItWas)
{
    ASSERT_TRUE(LogOnAnna());
    ASSERT_EQ(Session->TblQUISMAServices.RecordCount(), 2);

    // The service is gone.
    Session->TblQUISMAServices.SetTag(0);
    StopService();
    Boxes.Boxes.clear();
    QString message;
    EXPECT_FALSE(Session->LoadServices(message, true));
    EXPECT_TRUE(Session->TblQUISMAServices.IsOpen());
    EXPECT_EQ(Session->TblQUISMAServices.RecordCount(), 2);
    EXPECT_EQ(Session->TblQUISMAServices.Tag(), 0);
    ASSERT_EQ(Boxes.Boxes.size(), 1u);
    EXPECT_EQ(Boxes.Boxes[0].Caption, QStringLiteral("ATTENZIONE"));
    EXPECT_EQ(Boxes.Boxes[0].Flags & MB_ICONMASK, MB_ICONINFORMATION);
    // The presence refresh after it finds the media hub gone.
    EXPECT_EQ(Session->TblQUISMAServices.Text(0, QStringLiteral("Stato")), QStringLiteral("-1"));
}

TEST(ServicesBooleanTexts, OnlyTrueAndFalseAreBooleanTexts)
{
    const struct
    {
        const char *Text;
        bool IsBoolean, Value;
    } cases[] = {{"true", true, true},   {"FALSE", true, false}, {"TrUe", true, true}, {"1", false, true},
                 {"0", false, false},    {"-3", false, true},    {"yes", false, false}, {"", false, false},
                 {"truex", false, false}};
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(IsBooleanText(QString::fromUtf8(c.Text)), c.IsBoolean);
        EXPECT_EQ(TextToBool(QString::fromUtf8(c.Text)), c.Value);
    }
}

} // namespace

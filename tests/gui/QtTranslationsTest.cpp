// Qt's own texts in Italian: a question through the program's message box, once the program's
// start-up has loaded Qt's Italian catalogue, names its buttons "Sì", "No" and "Annulla",
// whatever the environment's locale.
#include "TestSupport.h"
#include <QApplication>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QTranslator>
#include <gtest/gtest.h>

#include "MessageBox.h"
#include "QtTranslations.h"

namespace {

// The texts of the buttons of the box that the message box layer shows for Flags, without
// their accelerator marks, in the box's order; the box is answered with its last button.
QStringList ButtonTexts(unsigned Flags)
{
    QStringList texts;
    QTimer::singleShot(0, [&] {
        QMessageBox *box = nullptr;
        WaitUntil([&] {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *b = qobject_cast<QMessageBox *>(w); b && b->isVisible())
                    box = b;
            return box != nullptr;
        });
        ASSERT_NE(box, nullptr);
        const QList<QAbstractButton *> buttons = box->buttons();
        for (QAbstractButton *b : buttons)
            texts << b->text().remove(QLatin1Char('&'));
        buttons.constLast()->click();
    });
    QtMessageBoxPresenter()->ShowMessage(QStringLiteral("Vuoi davvero uscire?"), QStringLiteral("Tavelo"),
                                         Flags | MB_ICONQUESTION);
    texts.sort();
    return texts;
}

} // namespace

TEST(QtTranslations, QuestionsNameTheirButtonsInItalianWhateverTheLocale)
{
    // An English environment: the catalogue is chosen by name, not by the locale.
    const QLocale before;
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    QTranslator *translator = LoadQtTranslations();
    ASSERT_NE(translator, nullptr) << "qtbase_it.qm missing: run scripts/install-deps (qt6-translations-l10n)";
    EXPECT_EQ(LoadQtTranslations(), translator) << "a second call installs nothing more";

    EXPECT_EQ(ButtonTexts(MB_YESNO), (QStringList{"No", "S\u00ec"}));
    EXPECT_EQ(ButtonTexts(MB_YESNOCANCEL), (QStringList{"Annulla", "No", "S\u00ec"}));
    EXPECT_EQ(ButtonTexts(MB_OKCANCEL), (QStringList{"Annulla", "OK"}));
    // Only the translator was installed: the formats of numbers stay the process's own.
    EXPECT_EQ(QLocale().language(), QLocale::English);

    // The other tests of this program see Qt's texts as they were.
    QCoreApplication::removeTranslator(translator);
    delete translator;
    QLocale::setDefault(before);
}

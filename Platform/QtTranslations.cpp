/*
 * Loads and installs Qt's Italian catalogue once per process, and returns the installed translator
 * on later calls.
 */
#include "QtTranslations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QPointer>
#include <QTranslator>

QTranslator *LoadQtTranslations()
{
    // QPointer clears itself if the application deletes the translator, so a later call loads it
    // again.
    static QPointer<QTranslator> installed;
    if (installed)
        return installed;
    const QString folder = QLibraryInfo::path(QLibraryInfo::TranslationsPath);
    auto *translator = new QTranslator(QCoreApplication::instance());
    if (!translator->load(QStringLiteral("qtbase_it"), folder) || !QCoreApplication::installTranslator(translator)) {
        qWarning("Qt's Italian texts (qtbase_it.qm in %s) cannot be loaded: its buttons stay in English",
                 qUtf8Printable(folder));
        delete translator;
        return nullptr;
    }
    installed = translator;
    return translator;
}

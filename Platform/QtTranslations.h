// Qt's own texts (the message box's standard buttons, the file dialog) in Italian, the
// program's language whatever the user's locale. Only the translator is installed: the
// process's locale stays as it is.
#pragma once

class QTranslator;

// Installs Qt's Italian catalogue (qtbase_it.qm from Qt's translations folder, Debian's
// qt6-translations-l10n) on the application. Returns the translator, owned by the
// application, or nullptr when the catalogue cannot be read (Qt's texts then stay English).
// A second call returns the translator already installed.
QTranslator *LoadQtTranslations();

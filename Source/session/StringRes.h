// The program's shared messages.
#pragma once

#include <QString>
#include <initializer_list>

namespace StringRes {
inline const QString sAttenzione = QStringLiteral("ATTENZIONE");
inline const QString sErrore = QStringLiteral("ERRORE");
inline const QString sConnessioneTavelo = QStringLiteral("Connessione a Tavelo");
inline const QString sVerificaConnessione = QStringLiteral("Verifica connessione ad internet in corso ...");
inline const QString sControlloVersione = QStringLiteral("Controllo versione in corso ...");
inline const QString sAutenticazione = QStringLiteral("Autenticazione in corso ...");
inline const QString sConnessioneCrewLive = QStringLiteral("Connessione @crewLive in corso ...");
inline const QString sControlloLicenza = QStringLiteral("Controllo licenza d'uso in corso ...");
inline const QString sCaricamentoRubrica = QStringLiteral("Caricamento rubrica in corso ...");
inline const QString sCaricamentoServizi = QStringLiteral("Caricamento servizi QUISMA in corso ...");
inline const QString sErrLogCrewLive = QStringLiteral("Non è stato possibile connettersi ai servizi @crewLive");
inline const QString sErrConnCrewLive = QStringLiteral(
    "Si è verificato un problema durante la connessione ai servizi @crewLive. Verrà visualizzata una pagina per la "
    "risoluzione del problema!");
inline const QString sDisconnessioneTavelo = QStringLiteral("Disconnessione da Tavelo");
inline const QString sOperazioneInCorso = QStringLiteral("Operazione in corso ...");
inline const QString sDisconnessioneCrewLive = QStringLiteral("Disconnessione @crewLive in corso ...");
// Carries one "%s", filled with Format; the text before it is followed by two carriage returns.
inline const QString sUrlNonCorretto = QStringLiteral("L'Url configurato NON è corretto!\r\r%s");
// Its lines are split by a carriage return alone, while sImpossibileConnettersi uses "\r\n".
inline const QString sServerNonRaggiungibile =
    QStringLiteral("Il server non è raggiungibile!\rVerificare la connessione di rete.");
inline const QString sImpossibileConnettersi = QStringLiteral(
    "Impossibile stabilire una connesione con il server!\r\nVerificare la connessione ad internet e riprovare!");
inline const QString sBrowserNonAvviato = QStringLiteral("ATTENZIONE! Non riesco ad avviare un BROWSER per Internet.");
// Two "%s", filled in order by Format: the first between the quotes, the second in the
// parentheses.
inline const QString sEliminaUtente = QStringLiteral("Vuoi eliminare l'utente \"%s (%s)\" dal @crewNet?");
// One "%s", the user's name, filled by Format; sUtenteNonEliminato takes the same argument.
inline const QString sUtenteEliminato = QStringLiteral("L'Utente \"%s\" è stato eliminato dal @crewNet!");
inline const QString sUtenteNonEliminato = QStringLiteral("L'Utente \"%s\" NON è stato eliminato dal @crewNet!");
inline const QString sControlloPermessiDownload = QStringLiteral("Controllo permessi in corso ...");
// Same text as sControlloPermessiDownload, kept under a name of its own.
inline const QString sControlloPermessiUpload = QStringLiteral("Controllo permessi in corso ...");
inline const QString sDownloadInCorso = QStringLiteral("Download in corso ...");
inline const QString sAccessoInCorso = QStringLiteral("Accesso in corso ...");
inline const QString sUploadInCorso = QStringLiteral("Upload in corso ...");
inline const QString sUtenteNonCrewNet = QStringLiteral("L'utente non appartiene al @crewNet!");
inline const QString sAperturaDaCrewDrive = QStringLiteral("Apertura da @crewDrive");
inline const QString sSalvataggioSuCrewDrive = QStringLiteral("Salvataggio su @crewDrive");
inline const QString sCopiaDaCrewDrive = QStringLiteral("Copia da @crewDrive");
inline const QString sCopiaNelCrewDrive = QStringLiteral("Copia nel @crewDrive");
inline const QString sInizializzazioneExplorer = QStringLiteral("Inizializzazione ...");
// Same text as sInizializzazioneExplorer.
inline const QString sInizializzazioneAutomation = QStringLiteral("Inizializzazione ...");
inline const QString sAggiungiUtente = QStringLiteral("Aggiungi un nuovo utente ...");
inline const QString sModificaAlias = QStringLiteral("Modifica \"ALIAS\" di un tuo utente ...");
inline const QString sModifica = QStringLiteral("Modifica");
// Index 0 is the first month, so a month number counted from 1 needs 1 subtracted before indexing.
inline const char *const sMonthNames[12] = {"Gennaio", "Febbraio", "Marzo",     "Aprile",  "Maggio",   "Giugno",
                                            "Luglio",  "Agosto",   "Settembre", "Ottobre", "Novembre", "Dicembre"};

// A text with its "%s" placeholders filled in order.
inline QString Format(QString Text, std::initializer_list<QString> Args)
{
    // from moves past each inserted argument, so a "%s" inside an argument is never replaced.
    // Format("%s (%s)", {"a%s", "b"}) gives "a%s (b)": the first replacement leaves from at 3, and
    // the next "%s" is found at 5.
    qsizetype from = 0;
    for (const QString &a : Args) {
        const qsizetype at = Text.indexOf(QLatin1String("%s"), from);
        // Arguments beyond the last placeholder are ignored; with fewer arguments than
        // placeholders, the rest stay as "%s".
        if (at < 0)
            break;
        Text.replace(at, 2, a);
        from = at + a.size();
    }
    return Text;
}
} // namespace StringRes

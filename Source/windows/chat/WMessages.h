// The chat window: one tab per contact of the @crewNet, a transcript of HTML lines for the
// current tab (nick name, time of day, text with smileys and links, a copy icon in front of
// each message) and a memo for the text to send. Incoming messages come from the media library
// through the main window; the window hides itself instead of closing.
#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>
#include <optional>

#include "ChatTranscript.h"
#include "DlgBallon.h"
#include "TipiTVLO.h"
#include "WSuper.h"

class QFrame;
class QLabel;
class QPlainTextEdit;
class QPushButton;
class QSplitter;
class QTabBar;
class QToolButton;
class TDMClientTVLO;
class THtmlLabel;
class THtmlTranscript;
class TVsPanel;
class TWinMain;
struct TMainWindowParts;

// One open conversation.
struct TUserMessageRow
{
    std::optional<int> IdUser;
    std::optional<QString> Email;
    QString Alias;
    QString Messages;
    qint64 Flags = 0;
};

// The conversations, one row per tab, with a current row (-1: none).
struct TUserMessagesTable
{
    QList<TUserMessageRow> Rows;
    int Current = -1;

    bool IsEmpty() const { return Rows.isEmpty(); }
    TUserMessageRow *CurrentRow() { return Current >= 0 && Current < Rows.size() ? &Rows[Current] : nullptr; }
    int IndexOfUserId(int UserId) const;
    // Makes the row of the id current; false (current row unchanged) when there is none.
    bool Locate(int UserId);
    void Clear()
    {
        Rows.clear();
        Current = -1;
    }
};

class TWinMessages : public TWinSuper, public IBalloonTargetWindow
{
    Q_OBJECT
public:
    explicit TWinMessages(TDMPrg *Prg, QWidget *Parent = nullptr);

    // Components.
    TVsPanel *PnlWin;
    QWidget *PnlMain;
    QLabel *LblTitle;
    QToolButton *BtnClose;
    QTabBar *TabUsers;
    QToolButton *BtnCloseTab;
    THtmlTranscript *HtmlMessages;
    QSplitter *SplitterMessages;
    QWidget *PnlMessages;
    QLabel *LblSendMessage;
    QPlainTextEdit *MmSendMessage;
    QToolButton *CbInsSmiles;
    QFrame *PopupSmiles;
    THtmlLabel *HTMLblSmiles;
    THtmlLabel *HTMLblCopy;
    QPushButton *BtnSend;
    QPushButton *BtnSendTo;

    QAction *actSendInstantMessage;
    QAction *actSendInstantMessageTo;
    QAction *actClearMessages;
    QAction *actClose;

    TUserMessagesTable TblUserMessages;
    // The smiley hint list, "code=meaning" pairs.
    QList<QPair<QString, QString>> SmileyHints;

    static constexpr int FormWidth = 420;
    static constexpr int FormHeight = 460;
    static constexpr int SmilesPopupHeight = 250;
    static constexpr int SmilesPopupMinHeight = 120;

    // Called by the main window and the balloons.
    void ReceiveMessage(int SenderId, const QString &Text);
    bool OpenUserTab(const TCrewLiveUser &User);
    bool SelectUserTab(int UserId);
    void RefreshTabCaptions();

    // IBalloonTargetWindow
    void SelectBalloonUser(int UserId) override { SelectUserTab(UserId); }

    void AppendMessage(const QString &Nick, const QString &Text, const QString &Color);
    bool SendMessageTo(const QString &Text);
    bool CheckRecipient(const TCrewLiveUser &User);
    void FillSmileyHints();
    void BuildSmileyPalette();

    // The transcript of the current tab, one HTML line per message.
    const QStringList &TranscriptLines() const { return FLines; }
    QString TranscriptText() const { return FLines.join(QStringLiteral("\r\n")); }
    // The message template read from the transcript label at creation.
    const QString &MessageTemplate() const { return FTemplate; }

    // Event handlers.
    void HtmlMessagesAnchorClick(const QString &Target);
    QString AnchorHint(const QString &Target) const;
    void SmileyClick(const QString &Target);
    bool TabUsersChanging();
    void TabUsersChange();
    // Closes the current tab when allowed; false when refused.
    bool TabUsersCanClose();
    void actSendInstantMessageExecute();
    void actSendInstantMessageToExecute();
    void actClearMessagesExecute();

    void DoShow() override;
    void DoDestroy() override;

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override;

private:
    TDMClientTVLO *Session() const;
    TWinMain *MainWin() const;
    bool LookUpUser(TCrewLiveUser &User, int UserId);
    void SetTranscript(const QStringList &Lines);
    void ShowTranscript();
    void ScrollToEnd();
    void UpdateCloseButton();
    void TabBarCurrentChanged(int Index);
    int TabUserId(int Index) const;
    int TabIndexOfUser(int UserId) const;
    void PlayChatSound();
    void UpdateSendActions(QAction *Sender);

    QString FTemplate;
    QStringList FLines;
    int FShownUserId = 0; // whose transcript the label holds; 0: none
    int FShownTab = -1;
    bool FInTabChange = false;
};

// Fills the main window's slots for the chat window.
void RegisterChatWindow(TMainWindowParts &Parts);

/*
 * Implements the chat window, with one tab per peer and a transcript for each. The display shows
 * the current tab's lines, and the lines of every other tab are kept as text in TblUserMessages.
 * Incoming text goes through ReceiveMessage, which selects or opens the sender's tab and then
 * calls AppendMessage. AppendMessage builds the line with chattext::MessageLine, keeps it in
 * FLines and shows its display form. Outgoing text goes from the memo through SendMessageTo and
 * CheckRecipient, and is appended locally before it is handed to the wrapper. When the tab
 * changes, the shown transcript is stored in the old row and the new row's stored lines are
 * loaded. Smiley and copy pictures are drawn on demand by a resource provider that is installed
 * once per process.
 */
#include "WMessages.h"

#include <QAction>
#include <QApplication>
#include <QCursor>
#include <QClipboard>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QHash>
#include <QImage>
#include <QKeyEvent>
#include <QLabel>
#include <QPainter>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QSplitter>
#include <QTabBar>
#include <QTextBlock>
#include <QTextDocument>
#include <QTime>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "DM_ClientTVLO.h"
#include "Funzioni.h"
#include "HintManagment.h"
#include "HtmlLabel.h"
#include "MessageBox.h"
#include "QsEmail.h"
#include "StringRes.h"
#include "TVLWrapper.h"
#include "UrlOpener.h"
#include "VsPanel.h"
#include "WMain.h"
#include "WorkArea.h"

using StringRes::sAttenzione;

namespace {

// Passed to MessageLine as the nick colour: the first for lines this user sends, the second for
// lines received.
const QString NickColorOwn = QStringLiteral("#0080FF");
const QString NickColorReceived = QStringLiteral("#B90247");
// Rich-text caption used by every notification balloon this window shows, both in ReceiveMessage
// and in CheckRecipient.
const QString BalloonCaption = QStringLiteral("<FONT color=\"#0080FF\"><B>INFO  da  <I>Tavelo</I></B></FONT>");
const QString BalloonStatusLabel = QStringLiteral("<B><U>Visualizza</U></B>!");

// The pictures of the smileys and the copy icon, drawn once; the display names them
// "chatsmiley<index>" and "chatcopy".
QImage DrawPicture(int Index)
{
    // Draws on a transparent 16x16 canvas. An Index below zero draws the copy icon; zero and above
    // are positions in SmileyTable.
    QImage img(16, 16, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // The copy icon is two offset sheets, the second painted over the first. The .5 coordinates
    // put the 1-pixel antialiased outline on pixel centres.
    if (Index < 0) {
        p.setPen(QColor(0x52, 0x52, 0x52));
        p.setBrush(QColor(0xF0, 0xF0, 0xF0));
        p.drawRect(QRectF(5.5, 1.5, 8, 10));
        p.setBrush(Qt::white);
        p.drawRect(QRectF(2.5, 4.5, 8, 10));
        return img;
    }
    // Face fill: index 11 is reddish, index 12 pink, and all other indices yellow.
    const QColor face = Index == 11 ? QColor(0xFF, 0x60, 0x40) : Index == 12 ? QColor(0xFF, 0xA0, 0xA0)
                                                                              : QColor(0xFF, 0xD8, 0x30);
    p.setPen(QColor(0x80, 0x60, 0x00));
    p.setBrush(face);
    p.drawEllipse(QRectF(1, 1, 14, 14));
    p.setBrush(Qt::black);
    p.setPen(Qt::NoPen);
    // Eyes: index 1 has one dot and a line, index 7 has two dark rectangles, and every other index
    // has two dots.
    if (Index == 1) { // wink
        p.drawEllipse(QRectF(4.5, 5, 2, 2));
        p.setPen(QPen(Qt::black, 1));
        p.drawLine(QPointF(9, 6), QPointF(12, 6));
    } else if (Index == 7) { // sunglasses
        p.drawRect(QRectF(3.5, 5, 4, 2.5));
        p.drawRect(QRectF(8.5, 5, 4, 2.5));
    } else {
        p.drawEllipse(QRectF(4.5, 5, 2, 2));
        p.drawEllipse(QRectF(9.5, 5, 2, 2));
    }
    // Qt angles are in sixteenths of a degree and count anticlockwise from 3 o'clock. So a start
    // of 180*16 with a span of 180*16 is the lower half (a smile), while a start of 0 with the
    // same span is the upper half (a frown).
    p.setPen(QPen(Qt::black, 1.2));
    p.setBrush(Qt::NoBrush);
    switch (Index) {
    case 0: // laugh
        p.setBrush(Qt::black);
        // Filled chord of the lower half: an open, dark mouth.
        p.drawChord(QRectF(4, 6, 8, 6.5), 180 * 16, 180 * 16);
        break;
    case 3: // surprise
        p.drawEllipse(QRectF(6.5, 9, 3, 3.5));
        break;
    case 4: // sad
    case 5: // crying
        // Upper half of a low ellipse, so the mouth curves down; index 5 also gets a blue tear
        // under the left eye.
        p.drawArc(QRectF(4.5, 10, 7, 4), 0, 180 * 16);
        if (Index == 5) {
            p.setPen(QPen(QColor(0x30, 0x80, 0xFF), 1.5));
            p.drawLine(QPointF(5, 8), QPointF(5, 11));
        }
        break;
    case 9: // tongue
        p.drawArc(QRectF(4.5, 7, 7, 4), 180 * 16, 180 * 16);
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(0xE0, 0x30, 0x50));
        p.drawEllipse(QRectF(8, 10, 3, 3));
        break;
    case 10: // shut
        p.drawLine(QPointF(5, 11), QPointF(11, 11));
        break;
    case 11: // angry
        p.drawArc(QRectF(4.5, 10, 7, 4), 0, 180 * 16);
        p.drawLine(QPointF(3.5, 3.5), QPointF(7, 5));
        p.drawLine(QPointF(12.5, 3.5), QPointF(9, 5));
        break;
    case 2: // great
        p.drawArc(QRectF(4, 6, 8, 6), 200 * 16, 140 * 16);
        p.drawLine(QPointF(6, 11), QPointF(10, 11));
        break;
    case 8: // super smile
        p.drawArc(QRectF(3, 5, 10, 8), 190 * 16, 160 * 16);
        break;
    // Covers every index not listed above, for example 6 and 12, and any further index the table
    // holds.
    default: // smile, mocking smile, blush
        p.drawArc(QRectF(4.5, 6, 7, 6), 200 * 16, 140 * 16);
        break;
    }
    return img;
}

// Maps a resource name to its picture and caches it. Names it does not know give an invalid
// QVariant, so the provider can pass them on. Example: "chatsmiley3" gives mid(10) = "3", so index
// 3 when the table has more than 3 entries. "chatsmiley" gives "", which fails toInt;
// "chatsmiley-1" fails the range check.
QVariant PictureResource(const QString &Name)
{
    // Only names that passed the checks are inserted, so the cache holds at most one entry per
    // smiley plus the copy icon.
    static QHash<QString, QImage> cache;
    auto it = cache.constFind(Name);
    if (it != cache.constEnd())
        return *it;
    // The value -2 marks an unknown name; -1 is kept for the copy icon.
    int index = -2;
    if (Name == QLatin1String("chatcopy"))
        index = -1;
    else if (Name.startsWith(QLatin1String("chatsmiley"))) {
        bool ok = false;
        const int n = Name.mid(10).toInt(&ok);
        if (ok && n >= 0 && n < SmileyTable().size())
            index = n;
    }
    if (index == -2)
        return {};
    const QImage img = DrawPicture(index);
    cache.insert(Name, img);
    return img;
}

// Each window constructor calls this, but only the first call installs anything; later calls
// return at once.
void InstallPictureProvider()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    const QTextDocument::ResourceProvider previous = QTextDocument::defaultResourceProvider();
    // Replaces the application-wide default provider. Names this code does not know go to the
    // provider that was there before, or give an invalid QVariant when there was none.
    QTextDocument::setDefaultResourceProvider([previous](const QUrl &Url) -> QVariant {
        const QVariant v = PictureResource(Url.toString());
        if (v.isValid())
            return v;
        return previous ? previous(Url) : QVariant();
    });
}

// A transcript line as the label shows it.
QString DisplayLine(const QString &Line)
{
    // DisplayHtml turns the picture names into "chatsmiley<index>" and "chatcopy", which
    // PictureResource answers.
    return HtmlFragmentToRichText(chattext::DisplayHtml(Line));
}

// The button shows the action's caption and state, and a click runs the action.
void BindButton(QPushButton *Button, QAction *Action)
{
    // Copies the action's caption and enabled state onto the button now and on every change of the
    // action. The enabled state UpdateSendActions sets therefore also applies to the button.
    const auto follow = [Button, Action] {
        Button->setText(Action->text());
        Button->setEnabled(Action->isEnabled());
    };
    follow();
    QObject::connect(Action, &QAction::changed, Button, follow);
    // A click goes through the action, so clicks, Enter in the memo and the action list all run
    // the same triggered handler.
    QObject::connect(Button, &QPushButton::clicked, Action, [Action] { Action->trigger(); });
}

} // namespace

// ---- the table ----

int TUserMessagesTable::IndexOfUserId(int UserId) const
{
    // Linear search that skips rows with no IdUser. The first match wins, and the result is -1
    // when no row has the id.
    for (int i = 0; i < Rows.size(); ++i)
        if (Rows.at(i).IdUser && *Rows.at(i).IdUser == UserId)
            return i;
    return -1;
}

// Current moves only on a hit; on a miss it keeps its old value. Callers must check the result
// before they use CurrentRow().
bool TUserMessagesTable::Locate(int UserId)
{
    const int i = IndexOfUserId(UserId);
    if (i < 0)
        return false;
    Current = i;
    return true;
}

// ---- the window ----

TWinMessages::TWinMessages(TDMPrg *Prg, QWidget *Parent)
    : TWinSuper(Prg, Parent, Qt::Window | Qt::FramelessWindowHint)
{
    // Installed before any label below renders smiley or copy pictures.
    InstallPictureProvider();
    setObjectName(QStringLiteral("WinMessages"));
    setWindowTitle(QStringLiteral("Chat di Tavelo"));

    PnlWin = new TVsPanel(ClientArea());
    PnlWin->setObjectName(QStringLiteral("PnlWin"));
    PnlWin->resize(FormWidth, FormHeight);
    BindResizeForm(PnlWin);

    LblTitle = new QLabel(QStringLiteral("<B>Messaggi</B>"), PnlWin);
    LblTitle->setObjectName(QStringLiteral("LblTitle"));
    LblTitle->setTextFormat(Qt::RichText);
    BindMoveForm(LblTitle);

    actClose = new QAction(this);
    actClose->setObjectName(QStringLiteral("actClose"));
    // Closing only hides the window, so the tabs, rows and transcripts stay as they are.
    connect(actClose, &QAction::triggered, this, [this] { hide(); });
    BtnClose = new QToolButton(PnlWin);
    BtnClose->setObjectName(QStringLiteral("BtnClose"));
    BtnClose->setDefaultAction(actClose);
    BtnClose->setText(QStringLiteral("\u00D7"));
    BtnClose->setAutoRaise(true);

    PnlMain = new QWidget(PnlWin);
    PnlMain->setObjectName(QStringLiteral("PnlMain"));

    TabUsers = new QTabBar(PnlMain);
    TabUsers->setObjectName(QStringLiteral("TabUsers"));
    TabUsers->setExpanding(false);
    TabUsers->setUsesScrollButtons(true);
    BtnCloseTab = new QToolButton(PnlMain);
    BtnCloseTab->setObjectName(QStringLiteral("BtnCloseTab"));
    BtnCloseTab->setText(QStringLiteral("\u00D7"));
    BtnCloseTab->setAutoRaise(true);
    // Stays hidden until UpdateCloseButton sees at least two tabs.
    BtnCloseTab->hide();
    connect(BtnCloseTab, &QToolButton::clicked, this, [this] { TabUsersCanClose(); });
    // Every change of the current tab goes through TabBarCurrentChanged. It stores the old tab's
    // transcript and can send the bar back to the old tab.
    connect(TabUsers, &QTabBar::currentChanged, this, [this](int Index) { TabBarCurrentChanged(Index); });

    SplitterMessages = new QSplitter(Qt::Vertical, PnlMain);
    SplitterMessages->setObjectName(QStringLiteral("SplitterMessages"));
    SplitterMessages->setChildrenCollapsible(true);

    // The transcript scrolls itself: the scroll box and the label are one control.
    HtmlMessages = new THtmlTranscript(SplitterMessages);
    HtmlMessages->setObjectName(QStringLiteral("HtmlMessages"));
    HtmlMessages->setContextMenuPolicy(Qt::ActionsContextMenu);
    // Web and e-mail targets open, and copy targets put the message text on the clipboard
    // (HtmlMessagesAnchorClick).
    connect(HtmlMessages, &THtmlTranscript::linkActivated, this,
            [this](const QString &T) { HtmlMessagesAnchorClick(T); });
    // The tooltip follows the hovered link; an empty target gives an empty hint, which clears the
    // tooltip.
    connect(HtmlMessages, &THtmlTranscript::linkHovered, this,
            [this](const QString &T) { HtmlMessages->setToolTip(AnchorHint(T)); });

    actClearMessages = new QAction(QStringLiteral("Pulisci i messaggi correnti"), this);
    actClearMessages->setObjectName(QStringLiteral("actClearMessages"));
    connect(actClearMessages, &QAction::triggered, this, [this] { actClearMessagesExecute(); });
    HtmlMessages->addAction(actClearMessages);

    PnlMessages = new QWidget(SplitterMessages);
    PnlMessages->setObjectName(QStringLiteral("PnlMessages"));
    PnlMessages->setMinimumHeight(80);
    LblSendMessage = new QLabel(QStringLiteral(" Testo da inviare"), PnlMessages);
    LblSendMessage->setObjectName(QStringLiteral("LblSendMessage"));
    MmSendMessage = new QPlainTextEdit(PnlMessages);
    MmSendMessage->setObjectName(QStringLiteral("MmSendMessage"));
    // The filter turns Enter into sending and Ctrl+Enter into a line break (eventFilter).
    MmSendMessage->installEventFilter(this);
    // Tab goes on to the buttons, as in every other field; a text to send holds no tabs.
    MmSendMessage->setTabChangesFocus(true);

    CbInsSmiles = new QToolButton(PnlMessages);
    CbInsSmiles->setObjectName(QStringLiteral("CbInsSmiles"));
    CbInsSmiles->setText(QStringLiteral(":-)"));
    // A Qt::Popup frame closes when the user clicks outside it. It holds the smiley palette.
    PopupSmiles = new QFrame(this, Qt::Popup);
    PopupSmiles->setObjectName(QStringLiteral("PopupSmiles"));
    PopupSmiles->setFrameShape(QFrame::Box);
    PopupSmiles->setMinimumHeight(SmilesPopupMinHeight);
    PopupSmiles->resize(160, SmilesPopupHeight);
    HTMLblSmiles = new THtmlLabel(PopupSmiles);
    HTMLblSmiles->setObjectName(QStringLiteral("HTMLblSmiles"));
    HTMLblSmiles->setWordWrap(true);
    HTMLblSmiles->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Clicks reach SmileyClick as linkActivated instead of being opened as URLs.
    HTMLblSmiles->setOpenExternalLinks(false);
    auto *popupLayout = new QVBoxLayout(PopupSmiles);
    popupLayout->setContentsMargins(4, 4, 4, 4);
    popupLayout->addWidget(HTMLblSmiles);
    connect(HTMLblSmiles, &QLabel::linkActivated, this, [this](const QString &T) { SmileyClick(T); });
    connect(HTMLblSmiles, &QLabel::linkHovered, this,
            [this](const QString &T) { HTMLblSmiles->setToolTip(AnchorHint(T)); });
    connect(CbInsSmiles, &QToolButton::clicked, this, [this] {
        // At the pointer, as the window system has it (see the main window's menu).
        PopupSmiles->move(QCursor::pos());
        PopupSmiles->show();
    });

    // Stays hidden: HtmlMessagesAnchorClick runs the copied fragment through it before taking the
    // plain text.
    HTMLblCopy = new THtmlLabel(this);
    HTMLblCopy->setObjectName(QStringLiteral("HTMLblCopy"));
    HTMLblCopy->hide();

    actSendInstantMessage = new QAction(QStringLiteral("Invia"), this);
    actSendInstantMessage->setObjectName(QStringLiteral("actSendInstantMessage"));
    actSendInstantMessageTo = new QAction(QStringLiteral("Invia A"), this);
    actSendInstantMessageTo->setObjectName(QStringLiteral("actSendInstantMessageTo"));
    // The update callback enables a send action only while the memo holds text.
    ActionLs->Add(actSendInstantMessage, [this](QAction *A) { UpdateSendActions(A); });
    ActionLs->Add(actSendInstantMessageTo, [this](QAction *A) { UpdateSendActions(A); });
    ActionLs->Add(actClearMessages);
    ActionLs->Add(actClose);
    connect(actSendInstantMessage, &QAction::triggered, this, [this] { actSendInstantMessageExecute(); });
    connect(actSendInstantMessageTo, &QAction::triggered, this, [this] { actSendInstantMessageToExecute(); });
    connect(MmSendMessage, &QPlainTextEdit::textChanged, this, [this] {
        UpdateSendActions(actSendInstantMessage);
        UpdateSendActions(actSendInstantMessageTo);
    });
    // The memo starts empty, so both send actions start disabled.
    UpdateSendActions(actSendInstantMessage);
    UpdateSendActions(actSendInstantMessageTo);

    BtnSend = new QPushButton(PnlMessages);
    BtnSend->setObjectName(QStringLiteral("BtnSend"));
    // Bound after the enabled state is set, so each button starts in step with its action.
    BindButton(BtnSend, actSendInstantMessage);
    BtnSendTo = new QPushButton(PnlMessages);
    BtnSendTo->setObjectName(QStringLiteral("BtnSendTo"));
    BindButton(BtnSendTo, actSendInstantMessageTo);
    // After a button the memo takes the focus again.
    for (QPushButton *b : {BtnSend, BtnSendTo})
        connect(b, &QPushButton::clicked, this, [this] { SafeSetFocus(MmSendMessage); });

    // Layout.
    auto *top = new QHBoxLayout;
    top->setContentsMargins(0, 0, 0, 0);
    top->addWidget(LblTitle, 1);
    top->addWidget(BtnClose);
    auto *tabs = new QHBoxLayout;
    tabs->setContentsMargins(0, 0, 0, 0);
    tabs->addWidget(TabUsers, 1);
    tabs->addWidget(BtnCloseTab);
    auto *buttons = new QHBoxLayout;
    buttons->setContentsMargins(0, 0, 0, 0);
    buttons->addWidget(CbInsSmiles);
    buttons->addStretch(1);
    buttons->addWidget(BtnSendTo);
    buttons->addWidget(BtnSend);
    auto *input = new QVBoxLayout(PnlMessages);
    input->setContentsMargins(0, 0, 0, 0);
    input->setSpacing(2);
    input->addWidget(LblSendMessage);
    input->addWidget(MmSendMessage, 1);
    input->addLayout(buttons);
    SplitterMessages->addWidget(HtmlMessages);
    SplitterMessages->addWidget(PnlMessages);
    // The transcript takes three parts of the splitter's height and the input panel one part.
    SplitterMessages->setStretchFactor(0, 3);
    SplitterMessages->setStretchFactor(1, 1);
    auto *main = new QVBoxLayout(PnlMain);
    main->setContentsMargins(0, 0, 0, 0);
    main->setSpacing(2);
    main->addLayout(tabs);
    main->addWidget(SplitterMessages, 1);
    auto *win = new QVBoxLayout(PnlWin);
    win->setContentsMargins(8, 6, 8, 8);
    win->addLayout(top);
    win->addWidget(PnlMain, 1);

    // The smiley hints; the template read from the transcript label, which starts empty.
    FillSmileyHints();
    // Read once and reused by every AppendMessage.
    FTemplate = chattext::MessageTemplate();
    HtmlMessages->SetLines({});
    BuildSmileyPalette();

    // This window has no ribbon.
    RibbonClient->hide();
    RibbonClient->SupportNonClientDrawing = false;

    // Tabs and rows both start empty, so tab ids and table rows stay in step from the first
    // OpenUserTab.
    while (TabUsers->count() > 0)
        TabUsers->removeTab(0);
    TblUserMessages.Clear();

    // The window's size and its minimum size are both taken from PnlWin.
    PnlWin->move(0, 0);
    resize(PnlWin->size());
    setMinimumSize(PnlWin->size());
    auto *client = new QVBoxLayout(ClientArea());
    client->setContentsMargins(0, 0, 0, 0);
    client->addWidget(PnlWin);
}

// Pairs each code with its hint in table order. AnchorHint takes the first pair whose code
// matches, so a duplicate code shows the first hint.
void TWinMessages::FillSmileyHints()
{
    SmileyHints.clear();
    for (const TSmiley &s : SmileyTable())
        SmileyHints << qMakePair(s.Code, s.Hint);
}

// Each link's target and picture are both the picture name. SmileyClick and AnchorHint turn "$"
// back into ":", so a click inserts the table's code only when the picture name with ":" equals
// Code.
void TWinMessages::BuildSmileyPalette()
{
    QString html;
    for (const TSmiley &s : SmileyTable())
        html += SmileyLink(s.Picture, s.Picture);
    // The HTML source is kept with SetHTMLText, and the display form with the picture-provider
    // names is what the label shows.
    HTMLblSmiles->SetHTMLText(html);
    HTMLblSmiles->setText(DisplayLine(html));
}

void TWinMessages::DoShow()
{
    TWinSuper::DoShow();
    // The title becomes the own nickname only when a session of this type exists.
    if (TDMClientTVLO *s = Session())
        setWindowTitle(s->OwnUser().nickname);
    SafeSetFocus(MmSendMessage);
}

void TWinMessages::DoDestroy()
{
    SmileyHints.clear();
    TWinSuper::DoDestroy();
}

// Returns null when there is no Prg or when its session is not a TDMClientTVLO.
TDMClientTVLO *TWinMessages::Session() const
{
    return Prg() ? dynamic_cast<TDMClientTVLO *>(Prg()->Session()) : nullptr;
}

TWinMain *TWinMessages::MainWin() const
{
    return Prg() ? dynamic_cast<TWinMain *>(Prg()->MainWindow()) : nullptr;
}

// User is reset even when the lookup fails. The result is false when there is no main window or
// the main window does not know the id.
bool TWinMessages::LookUpUser(TCrewLiveUser &User, int UserId)
{
    InitCrewLiveUser(User);
    TWinMain *m = MainWin();
    return m && m->GetUserInfoById(User, UserId);
}

// Out-of-range indices, including -1 when the bar has no tabs, give 0. No tab holds 0, because ids
// below 1 never get a tab.
int TWinMessages::TabUserId(int Index) const
{
    if (Index < 0 || Index >= TabUsers->count())
        return 0;
    return TabUsers->tabData(Index).toInt();
}

// Returns the first tab that holds the id, or -1.
int TWinMessages::TabIndexOfUser(int UserId) const
{
    for (int i = 0; i < TabUsers->count(); ++i)
        if (TabUserId(i) == UserId)
            return i;
    return -1;
}

// ---- the transcript ----

void TWinMessages::ShowTranscript()
{
    // Renders every stored line again, which is why AppendMessage adds single lines instead of
    // calling this.
    QStringList shown;
    shown.reserve(FLines.size());
    for (const QString &line : FLines)
        shown << DisplayLine(line);
    HtmlMessages->SetLines(shown);
}

void TWinMessages::SetTranscript(const QStringList &Lines)
{
    // FLines holds the source lines, not their display form; copying and storing work from these.
    FLines = Lines;
    ShowTranscript();
}

void TWinMessages::ScrollToEnd()
{
    HtmlMessages->ScrollToEnd();
}

// The time stamp looks like "14:05:09", and each line gets a fresh copy id for its copy anchor.
void TWinMessages::AppendMessage(const QString &Nick, const QString &Text, const QString &Color)
{
    // Only the new line is rendered and laid out; the earlier ones stay as they are.
    const QString line = chattext::MessageLine(FTemplate, Nick, Text, Color,
                                               QTime::currentTime().toString(QStringLiteral("HH:mm:ss")),
                                               chattext::NewCopyId());
    FLines << line;
    HtmlMessages->AppendLine(DisplayLine(line));
    // Lets the new line be laid out before the scroll, so the end is really the end. Other events,
    // including tab changes, may run here.
    QCoreApplication::processEvents();
    ScrollToEnd();
}

void TWinMessages::HtmlMessagesAnchorClick(const QString &Target)
{
    // Checked before the copy case, so a web address that contains "COPY" still opens.
    if (Target.contains(QLatin1String("://")) || Target.contains(QLatin1String("mailto:"))) {
        UrlOpener()->OpenUrl(Target);
        return;
    }
    // Any other target, for example a smiley link, does nothing here.
    if (!Target.contains(QLatin1String("COPY")))
        return;
    // The first line that holds the id, as in the whole transcript; a message's text cannot
    // hold a copy anchor, so the line holds the whole fragment.
    const QString anchor = QStringLiteral("HREF=\"%1\"").arg(Target);
    QString part;
    for (const QString &line : FLines)
        if (line.contains(anchor)) {
            part = chattext::CopyText(line, Target);
            break;
        }
    // Nothing is copied when no kept line holds the id (for example after clearing) or the message
    // text is empty.
    if (part.isEmpty())
        return;
    HTMLblCopy->SetHTMLText(part);
    // PlainText drops the tags, turns <BR> into CR LF and decodes the four entities.
    const QString text = chattext::PlainText(HTMLblCopy->HTMLText());
    QClipboard *clip = QGuiApplication::clipboard();
    // The clipboard is emptied before the new text is set.
    clip->clear();
    clip->setText(text);
    if (Prg())
        Prg()->ShowMessageBox(QStringLiteral("Il testo del messaggio è stato copiato negli appunti!"), sAttenzione,
                              MB_ICONINFORMATION);
}

// An empty target gives an empty hint. Any target containing "COPY" gets the copy hint; smiley
// targets get their hint by code after "$" becomes ":"; other targets get an empty hint.
QString TWinMessages::AnchorHint(const QString &Target) const
{
    if (Target.isEmpty())
        return {};
    if (Target.contains(QLatin1String("COPY")))
        return QStringLiteral("Copia il contenuto del messaggio in memoria");
    QString code = Target;
    code.replace(QLatin1Char('$'), QLatin1Char(':'));
    for (const auto &h : SmileyHints)
        if (h.first == code)
            return h.second;
    return {};
}

void TWinMessages::SmileyClick(const QString &Target)
{
    QString code = Target;
    code.replace(QLatin1Char('$'), QLatin1Char(':'));
    // The code and a blank go in at the memo's cursor and replace any selection.
    MmSendMessage->textCursor().insertText(code + QLatin1Char(' '));
    PopupSmiles->hide();
    SafeSetFocus(MmSendMessage);
}

// ---- tabs ----

bool TWinMessages::SelectUserTab(int UserId)
{
    // Ids below 1 never have a tab.
    if (UserId < 1)
        return false;
    const int index = TabIndexOfUser(UserId);
    if (index < 0)
        return false;
    // setCurrentIndex runs TabBarCurrentChanged, which can refuse and put the old tab back. That
    // is why the result reads the index again.
    if (TabUsers->currentIndex() != index)
        TabUsers->setCurrentIndex(index);
    return TabUsers->currentIndex() == index;
}

bool TWinMessages::OpenUserTab(const TCrewLiveUser &User)
{
    // If the user's tab exists, this only selects it. If the tab exists but the switch is refused,
    // the result is false. Otherwise a row and then a tab are added, and the recursive call
    // selects the new tab.
    if (User.user_id < 1)
        return false;
    if (SelectUserTab(User.user_id))
        return true;
    if (TabIndexOfUser(User.user_id) >= 0)
        return false; // the tab exists but the change was refused
    // The row is added before the tab, so the Locate in TabUsersChange finds it once the tab
    // becomes current.
    TUserMessageRow row;
    row.IdUser = User.user_id;
    row.Email = User.quisma_username;
    row.Alias = User.ALIAS;
    TblUserMessages.Rows << row;
    TblUserMessages.Current = int(TblUserMessages.Rows.size()) - 1;
    // The first tab becomes current as it is added, before it holds its id.
    FInTabChange = true;
    const int index = TabUsers->addTab(User.ALIAS);
    TabUsers->setTabData(index, User.user_id);
    FInTabChange = false;
    // Runs the change by hand after the id is in place, because the guarded signal above was
    // ignored.
    if (TabUsers->currentIndex() == index)
        TabBarCurrentChanged(index);
    // Cannot recurse further: the tab now exists, so the call either selects it or returns false.
    const bool result = OpenUserTab(User);
    UpdateCloseButton();
    return result;
}

// Stores the shown transcript in the shown user's row before the switch. The switch is refused
// only when that row no longer exists.
bool TWinMessages::TabUsersChanging()
{
    if (FShownUserId == 0)
        return true; // no tab was current
    if (!TblUserMessages.Locate(FShownUserId))
        return false;
    TblUserMessages.CurrentRow()->Messages = TranscriptText();
    return true;
}

// Loads the current tab's stored lines. With no tabs it only resets the shown state. For an id
// with no row it returns before clearing the display.
void TWinMessages::TabUsersChange()
{
    if (TabUsers->count() == 0) {
        FShownUserId = 0;
        FShownTab = -1;
        return;
    }
    const int index = TabUsers->currentIndex();
    const int id = TabUserId(index);
    FShownTab = index;
    // While FShownUserId is 0 no row is shown, so a tab change during processEvents stores
    // nothing.
    FShownUserId = 0;
    if (!TblUserMessages.Locate(id))
        return;
    SetTranscript({});
    // Other events may run here: a tab change meanwhile stores nothing (no tab is shown), and
    // a message of this user that arrives meanwhile is kept after the stored ones.
    QCoreApplication::processEvents();
    // Gives up if, during processEvents, another load finished, the tab changed, the tab's id
    // changed or the row went away.
    if (FShownUserId != 0 || TabUsers->currentIndex() != index || TabUserId(index) != id ||
        !TblUserMessages.Locate(id))
        return;
    // Stored lines come first and lines appended during the wait come after them. Example: three
    // stored lines and one that arrived give four lines, the new one last.
    QStringList lines = chattext::SplitTranscript(TblUserMessages.CurrentRow()->Messages);
    lines << FLines;
    FShownUserId = id;
    SetTranscript(lines);
    ScrollToEnd();
    QCoreApplication::processEvents();
    UpdateCloseButton();
}

void TWinMessages::TabBarCurrentChanged(int Index)
{
    if (FInTabChange)
        return;
    // A refusal puts back FShownTab. The guard keeps that programmatic change from running this
    // handler again.
    if (!TabUsersChanging()) {
        // Refused: back to the tab that was current.
        FInTabChange = true;
        TabUsers->setCurrentIndex(FShownTab);
        FInTabChange = false;
        return;
    }
    Q_UNUSED(Index);
    TabUsersChange();
}

// Closes the current tab, unless its user is the peer of the running video call. The tab's row, if
// any, goes with it.
bool TWinMessages::TabUsersCanClose()
{
    const int index = TabUsers->currentIndex();
    if (index < 0)
        return false;
    const int id = TabUserId(index);
    TUserMessageRow *row = TblUserMessages.Locate(id) ? TblUserMessages.CurrentRow() : nullptr;
    if (row && row->IdUser) {
        TWinMain *m = MainWin();
        // The peer comes from the main window's video-call hook and is 0 when there is no call
        // window or no hook.
        const int peer = m && m->WinVideoCall() && m->Parts.CallPeerUserId
                             ? m->Parts.CallPeerUserId(m->WinVideoCall())
                             : 0;
        if (peer != 0 && peer == *row->IdUser) {
            if (Prg())
                Prg()->ShowMessageBox(
                    QStringLiteral("Non è possibile chiudere il tab dei messaggi con l'utente in videoconferenza"),
                    sAttenzione, MB_ICONINFORMATION);
            return false;
        }
        // Removes the row Locate just made current. A tab without a row is still closed below.
        TblUserMessages.Rows.removeAt(TblUserMessages.Current);
        TblUserMessages.Current = TblUserMessages.Rows.isEmpty() ? -1 : 0;
        if (TblUserMessages.IsEmpty())
            SetTranscript({});
    }
    // The closed tab's transcript is not kept.
    FShownUserId = 0;
    // With nothing shown, the tab change that removeTab causes stores nothing and simply loads the
    // new current tab.
    FShownTab = -1;
    TabUsers->removeTab(index);
    // With the last tab gone, this resets the shown state.
    if (TabUsers->count() == 0)
        TabUsersChange();
    UpdateCloseButton();
    return true;
}

void TWinMessages::UpdateCloseButton()
{
    // The button shows only from two tabs on, so the button can never close the last tab.
    BtnCloseTab->setVisible(TabUsers->count() >= 2);
}

// Takes each tab's alias from the work-group contacts and writes it to both the row and the
// caption. A tab whose user is not a contact or has no row keeps its caption.
void TWinMessages::RefreshTabCaptions()
{
    TDMClientTVLO *s = Session();
    if (!s)
        return;
    const int current = TblUserMessages.Current;
    for (int i = 0; i < TabUsers->count(); ++i) {
        const int id = TabUserId(i);
        const int contact = s->TblWorkGroupUsers.IndexOfUserId(id);
        const int chat = TblUserMessages.IndexOfUserId(id);
        if (contact < 0 || chat < 0)
            continue;
        const QString alias = s->TblWorkGroupUsers.Row(contact).Alias;
        TblUserMessages.Rows[chat].Alias = alias;
        TabUsers->setTabText(i, alias);
    }
    // Put back unchanged, so callers can still rely on the row they located before.
    TblUserMessages.Current = current;
}

void TWinMessages::actClearMessagesExecute()
{
    SetTranscript({});
    // Lets the empty transcript be laid out before the scroll bar goes to the top.
    QCoreApplication::processEvents();
    HtmlMessages->verticalScrollBar()->setValue(0);
    // Also empties the stored text, so switching back does not bring the lines back.
    if (!TblUserMessages.IsEmpty() && FShownUserId != 0 && TblUserMessages.Locate(FShownUserId))
        TblUserMessages.CurrentRow()->Messages.clear();
}

// ---- receiving ----

void TWinMessages::PlayChatSound()
{
    // The sound hook is optional; without it there is no sound.
    const auto &play = SessionWindows().PlayRingSound;
    if (play)
        play(DirDatiProgramma() + QStringLiteral("Chat.wav"));
}

void TWinMessages::ReceiveMessage(int SenderId, const QString &Text)
{
    // Saved so that a message which switched the tab can be told apart later.
    const int before = TabUsers->currentIndex();
    if (!SelectUserTab(SenderId)) {
        TCrewLiveUser user;
        // A sender the main window does not know is dropped silently.
        if (!LookUpUser(user, SenderId))
            return;
        if (!OpenUserTab(user)) {
            if (Prg())
                Prg()->ShowMessageBox(QStringLiteral("Impossibile ricevere il messaggio!"), sAttenzione,
                                      MB_ICONWARNING);
            return;
        }
    }
    // Located again, because opening or selecting the tab can move Current.
    if (!TblUserMessages.Locate(SenderId))
        return;
    const QString alias = TblUserMessages.CurrentRow()->Alias;
    AppendMessage(alias, Text, NickColorReceived);
    const bool tabChanged = TabUsers->currentIndex() != before;

    // When the window is hidden or minimized, a balloon shows the escaped alias and the first 30
    // characters followed by "...". Example: a 45-character text shows 30 characters; a
    // 10-character text shows all of it, still followed by "...".
    if (!isVisible() || isMinimized()) {
        TCrewLiveUser user;
        if (!LookUpUser(user, SenderId))
            return;
        const QString text = QStringLiteral("%1<BR><B>TI HA INVIATO UN MESSAGGIO:</B><BR>%2")
                                 .arg(chattext::EscapeHtml(user.ALIAS),
                                      chattext::EscapeHtml(Text.left(30) + QStringLiteral("...")));
        TBalloonTarget target;
        GetNotifyTarget(SenderId, target);
        ShowBalloon(this, BalloonCaption, text, BalloonStatusLabel, &target, 0);
        PlayChatSound();
        return;
    }

    // In the visible case a hint appears near the bottom-right of the work area, 60 pixels above
    // its bottom edge. If the work area is unknown, the empty rect puts it at (0, -60).
    const QString hint = QStringLiteral("Messaggio da:") + chattext::EscapeHtml(alias);
    if (auto *hm = Prg() ? qobject_cast<THintManager *>(Prg()->HintManager()) : nullptr) {
        TRecHintStyle style;
        hm->GetDefaultStyle(style);
        style.AnimationDelay = 500;
        style.CallOutPosition = cxbpNone;
        style.MaxWidth = hm->GetHintWidth(hint);
        QRect area;
        if (!WorkArea()->QueryWorkArea(area))
            area = QRect();
        hm->ShowHint(hint, QStringLiteral("Tavelo"), QPoint(area.width(), area.height() - 60), 5000, true, &style);
    }
    BringTopChildWindow(TWindowHandle(this));
    // The sound plays here only when the message switched the tab.
    if (tabChanged)
        PlayChatSound();
}

// ---- sending ----

void TWinMessages::UpdateSendActions(QAction *Sender)
{
    // Any character counts, even white space alone.
    Sender->setEnabled(!MmSendMessage->toPlainText().isEmpty());
}

void TWinMessages::actSendInstantMessageExecute()
{
    // With no tab open, the user picks the recipient first.
    if (TabUsers->count() == 0) {
        actSendInstantMessageToExecute();
        return;
    }
    QString text;
    // Each memo line gets CR LF, the last line too. Example: "a\nb" becomes "a\r\nb\r\n". The memo
    // is cleared only when the send succeeded.
    const QStringList lines = MmSendMessage->toPlainText().split(QLatin1Char('\n'));
    for (const QString &l : lines)
        text += l + QStringLiteral("\r\n");
    if (SendMessageTo(text))
        MmSendMessage->clear();
}

void TWinMessages::actSendInstantMessageToExecute()
{
    TWinMain *m = MainWin();
    if (!m)
        return;
    QString email;
    // Nothing is sent when the pick is cancelled or gives no e-mail address.
    if (!m->PickContact(1, email) || email.isEmpty())
        return;
    // The text goes to the picked user or to nobody: never to the tab that was current.
    TCrewLiveUser user;
    if (!m->OpenChatWithEmail(email, &user)) {
        // Known to the library without a media-service account: the invitation.
        if (!user.quisma_username.isEmpty() && user.user_id < 1)
            CheckRecipient(user);
        return;
    }
    // Sends only when the picked user's tab is now the shown one, so that the call above no longer
    // finds zero tabs.
    if (user.user_id > 0 && FShownUserId == user.user_id)
        actSendInstantMessageExecute();
}

bool TWinMessages::SendMessageTo(const QString &Text)
{
    // Only the shown user can be written to; a missing row, id or e-mail address means no send.
    TUserMessageRow *row = FShownUserId != 0 && TblUserMessages.Locate(FShownUserId) ? TblUserMessages.CurrentRow()
                                                                                     : nullptr;
    if (!row || !row->IdUser || !row->Email)
        return false;
    TDMClientTVLO *s = Session();
    if (!s)
        return false;
    const int id = *row->IdUser;
    // A row with an id of 0 or below gets an invitation instead. The result is false, so the memo
    // keeps the text.
    if (id <= 0) {
        s->Invite(*row->Email, true);
        return false;
    }
    TCrewLiveUser user;
    if (!LookUpUser(user, id))
        return false;
    if (!CheckRecipient(user))
        return false;
    SelectUserTab(id);
    // The line is added locally before it is handed on. Anything the wrapper throws is swallowed,
    // so the line stays.
    AppendMessage(s->OwnUser().nickname, Text, NickColorOwn);
    try {
        if (s->Wrapper())
            s->Wrapper()->SendInstantMessage(id, Text);
    } catch (...) {
    }
    // The row again: other events ran meanwhile.
    if (TblUserMessages.Locate(id) && !IsBitSet(1, TblUserMessages.CurrentRow()->Flags)) {
        // Bit 1 of the row's Flags marks that the first send was handled. The offer to add the
        // contact therefore comes at most once per row.
        ShowHourglass();
        SetBit(1, true, TblUserMessages.CurrentRow()->Flags);
        if (!IsServiceUser(s->OwnUser()) && s->OfferAddContact(user))
            RefreshTabCaptions();
        NudgeCursor();
    }
    return true;
}

// Returns true only for a user id of 1 or more whose status is not 0. Every other case invites,
// warns or notifies, and returns false.
bool TWinMessages::CheckRecipient(const TCrewLiveUser &User)
{
    TDMClientTVLO *s = Session();
    if (!s)
        return false;
    if (User.user_id < 1) {
        // A user with no account name is refused without a message.
        if (!User.quisma_username.trimmed().isEmpty()) {
            if (!s->CanInvite(User)) {
                if (Prg())
                    Prg()->ShowMessageBox(QStringLiteral("L'Utente NON può essere invitato ad iscriversi a Tavelo!"),
                                          sAttenzione, MB_ICONWARNING);
            } else {
                s->Invite(User.quisma_username, true);
            }
        }
        return false;
    }
    // Status 0 is treated as not connected. An e-mail notice is sent when allowed, and the balloon
    // mentions it only if it went out.
    if (User.status == 0) {
        QString note;
        if (s->CanInvite(User) &&
            s->SendEmail(User.quisma_username, QStringLiteral("Ti ha cercato su Tavelo"), QString()))
            note = QStringLiteral("E' stata inviata una e-mail di notifica!");
        TWinMain *m = MainWin();
        // The balloon goes to the main window when there is one, otherwise to this window.
        ShowBalloon(m ? static_cast<QWidget *>(m) : this, BalloonCaption,
                    QStringLiteral("%1 <BR><B>NON CONNESSO</B><BR>%2").arg(chattext::EscapeHtml(User.ALIAS), note),
                    QString(), nullptr, 0);
        return false;
    }
    return true;
}

// ---- the memo's keys ----

bool TWinMessages::eventFilter(QObject *Watched, QEvent *Event)
{
    if (Watched == MmSendMessage && Event->type() == QEvent::KeyPress) {
        auto *key = static_cast<QKeyEvent *>(Event);
        // Enter and Return are always consumed: Ctrl adds a line break, and otherwise the send
        // action is triggered. With an empty memo the key adds nothing.
        if (key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter) {
            if (key->modifiers() & Qt::ControlModifier) {
                MmSendMessage->textCursor().insertText(QStringLiteral("\n"));
                return true;
            }
            // Brings the enabled state up to date with the memo before triggering.
            UpdateSendActions(actSendInstantMessage);
            actSendInstantMessage->trigger();
            return true;
        }
    }
    return TWinSuper::eventFilter(Watched, Event);
}

// ---- registration ----

void RegisterChatWindow(TMainWindowParts &Parts)
{
    // Fills the main window's hooks. qobject_cast makes the hooks ignore windows of other types,
    // and OpenChatTab then gives false.
    Parts.CreateChatWindow = [](TDMPrg *Prg) -> TWinSuper * { return TWinSuperForm::New<TWinMessages>(Prg); };
    Parts.ChatIncomingMessage = [](TWinMain &, TWinSuper *Window, int Id, const QString &Text) {
        if (auto *chat = qobject_cast<TWinMessages *>(Window))
            chat->ReceiveMessage(Id, Text);
    };
    Parts.OpenChatTab = [](TWinSuper *Window, const TCrewLiveUser &User) {
        auto *chat = qobject_cast<TWinMessages *>(Window);
        return chat && chat->OpenUserTab(User);
    };
    Parts.RefreshChatTabs = [](TWinSuper *Window) {
        if (auto *chat = qobject_cast<TWinMessages *>(Window))
            chat->RefreshTabCaptions();
    };
}

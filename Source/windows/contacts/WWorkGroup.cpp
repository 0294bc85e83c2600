/*
 * Builds the contact picker window (TWinWorkGroup) and the contact management dialog
 * (TDialogWorkGroup). Both show the session's work-group contact table through a
 * TStatusColumnProxy, which turns presence codes into descriptions and round pictures. The picker
 * also has a services page: its grid shows the session's services table, which is loaded when the
 * page is entered and polled every 30 seconds while the page is shown. TContactGridLink keeps a
 * grid's current row and the table's current row in step through any chain of proxies. Adding,
 * editing, deleting and importing contacts go through the add-contact and vCard import dialogs.
 * Enablement is recomputed by ActionLs callbacks. The free functions at the end create, run and
 * free each window and hook them into the main window.
 */
#include "WWorkGroup.h"

#include <QAbstractProxyModel>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QItemSelectionModel>
#include <QPainter>
#include <QPainterPath>
#include <QPushButton>
#include <QScreen>
#include <QSortFilterProxyModel>
#include <QStackedWidget>
#include <QTabWidget>
#include <QVBoxLayout>
#include <cmath>

#include "DM_ClientTVLO.h"
#include "DlgOutLook.h"
#include "DlgWorkGroupAddUser.h"
#include "Funzioni.h"
#include "HtmlLabel.h"
#include "StringRes.h"
#include "VsButton.h"
#include "WMain.h"
#include "WindowStyle.h"

namespace {

// The presence codes in the order of their pictures.
struct TStatusEntry
{
    // Value is the presence code, Description the text shown for it, and Color the fill of its
    // round picture.
    int Value;
    const char16_t *Description;
    QRgb Color;
};
// The position of an entry is its picture index in StatusImage's cache. For example, code 100 is
// entry 6, and a code missing here has no text and no picture.
const TStatusEntry StatusEntries[] = {
    {-1, u"Sconosciuto", 0xA0A0A0}, {0, u"OffLine", 0x606060},        {1, u"OnLine", 0x00A040},
    {2, u"Sospeso", 0xE0C000},      {3, u"Occupato", 0xE03020},       {4, u"Invisibile", 0xC0C0C0},
    {100, u"Invito Inviato", 0x3070E0}, {101, u"Invito Ricevuto", 0x8040C0},
};

const QString WelcomeText = QStringLiteral(
    "Per iniziare a lavorare con <I><B>Tavelo</B></I>  devi inserire i dati della persona da contattare.<BR><BR>"
    "<IMG src=\"ADD\"> Premi il bottone  \"AGGIUNGI\" per scrivere l'indirizzo e-mail e il nome del contatto.<BR><BR>"
    "Ripetendo l'operazione puoi creare il tuo gruppo di contatti (<B><I>@crewNet</I></B>) con cui comunicare.");

const QString ServicesEmptyText = QStringLiteral("Nessun contatto trovato nei Servizi QUISMA");
const QString ContactsEmptyText = QStringLiteral("<Nessu utente presente nel tuo @crewNet>");

// The focused contact's alias counts as missing when it is empty.
bool HasAlias(const TContactRow &Row)
{
    return !Row.Alias.isEmpty();
}

TDMClientTVLO *SessionOf(TDMPrg *Prg)
{
    return Prg ? dynamic_cast<TDMClientTVLO *>(Prg->Session()) : nullptr;
}

void RefreshChatTabsOf(TDMPrg *Prg)
{
    if (!Prg)
        return;
    // Refreshes the chat tabs only when the main window is a TWinMain.
    if (auto *main = dynamic_cast<TWinMain *>(Prg->MainWindow()))
        main->RefreshChatTabs();
}

// The alias of the current work-group user edited in its dialog; once changed, the contacts
// and the chat tabs are reloaded.
void EditCurrentAlias(TDMPrg *Prg, TDMClientTVLO *S)
{
    // Contacts and chat tabs are reloaded only when the edit reports a stored and saved change.
    if (TDialogWorkGroupAddUser::EditWorkGroupUserAlias(Prg)) {
        ShowHourglass();
        S->RefreshContacts();
        RefreshChatTabsOf(Prg);
        NudgeCursor();
    }
}

// The current work-group user deleted and the contacts reloaded; true when the list had one.
// The hourglass stays up for the caller's own refresh.
bool DeleteCurrentUser(TDMClientTVLO *S)
{
    // Returns false with no session or an empty list, so the caller skips its own refresh.
    if (!S || S->TblWorkGroupUsers.IsEmpty())
        return false;
    ShowHourglass();
    // The delete needs a current row; the reload runs in either case.
    if (const TContactRow *r = S->TblWorkGroupUsers.Current())
        S->DeleteContact(r->quisma_username);
    S->RefreshContacts();
    return true;
}

// A picture for a button: a rounded square with a sign.
QPixmap ButtonPicture(const QColor &Color, const QString &Sign)
{
    // 32×32 transparent pixmap: a rounded square inset by 2 pixels, its border darker than its
    // fill, with the sign centred in bold 18-pixel white text.
    QPixmap pm(32, 32);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setBrush(Color);
    p.setPen(Color.darker(140));
    p.drawRoundedRect(QRectF(2, 2, 28, 28), 6, 6);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setBold(true);
    f.setPixelSize(18);
    p.setFont(f);
    p.drawText(QRect(0, 0, 32, 32), Qt::AlignCenter, Sign);
    return pm;
}

TVsButton *NewPictureButton(QWidget *Parent, QAction *Action, const QColor &Color, const QString &Sign,
                            const QString &Name)
{
    auto *b = new TVsButton(Parent);
    b->setObjectName(Name);
    b->SetPicture(ButtonPicture(Color, Sign));
    // Four states come from one colour: lighter when hot, darker when down, and grey when
    // disabled.
    b->SetPictureHot(ButtonPicture(Color.lighter(120), Sign));
    b->SetPictureDown(ButtonPicture(Color.darker(120), Sign));
    b->SetPictureDis(ButtonPicture(QColor(0xB0B0B0), Sign));
    b->SetTransparent(true);
    b->SetPictureAlign(vspaTop);
    b->SetCaptionAlign(vscaBottom);
    b->setFixedSize(64, 52);
    // Buttons built without an action, such as Help and Close, are wired by their caller to a
    // Clicked handler.
    if (Action)
        b->SetAction(Action);
    return b;
}

QAction *NewAction(QObject *Owner, const QString &Name, const QString &Caption, const QString &Hint)
{
    auto *a = new QAction(Caption, Owner);
    a->setObjectName(Name);
    a->setToolTip(Hint);
    return a;
}

// The caption of a picture button's action: its hint up to the explanation in brackets.
QString ShortCaption(const QString &Hint)
{
    // "AGGIUNGI (aggiunge …)" gives "AGGIUNGI". A hint without " (" is returned whole.
    const qsizetype at = Hint.indexOf(QStringLiteral(" ("));
    return at < 0 ? Hint : Hint.left(at);
}

void CentreOnDesktop(QWidget *W)
{
    if (QScreen *screen = QGuiApplication::primaryScreen()) {
        QRect r = W->frameGeometry();
        r.moveCenter(screen->geometry().center());
        W->move(r.topLeft());
    }
}

// The visual order and visibility of the contact grid's columns: status, Alias, e-mail name.
void ApplyContactLayout(QTableView *Grid)
{
    QHeaderView *h = Grid->horizontalHeader();
    const int shown[] = {TContactTable::colStatus, TContactTable::colAlias, TContactTable::colQuismaUserName};
    // Every section is hidden first, so columns added by the table stay out of view.
    for (int c = 0; c < h->count(); ++c)
        h->setSectionHidden(c, true);
    for (int i = 0; i < 3; ++i) {
        h->setSectionHidden(shown[i], false);
        // The visual index is looked up each time because each move shifts the positions of the
        // others. At the end, status, alias and address stand at visual positions 0, 1 and 2.
        h->moveSection(h->visualIndex(shown[i]), i);
    }
    Grid->setColumnWidth(TContactTable::colStatus, 110);
    Grid->setColumnWidth(TContactTable::colAlias, 150);
    // The last visible section, the address, takes the remaining width.
    h->setStretchLastSection(true);
}

void SetupGrid(TWorkGroupGrid *Grid)
{
    // Grids are read-only and select one whole row at a time.
    Grid->setEditTriggers(QAbstractItemView::NoEditTriggers);
    Grid->setSelectionBehavior(QAbstractItemView::SelectRows);
    Grid->setSelectionMode(QAbstractItemView::SingleSelection);
    Grid->verticalHeader()->hide();
    Grid->setShowGrid(false);
    Grid->setWordWrap(false);
    Grid->setIconSize(QSize(14, 14));
}

} // namespace

// ---- the presence column ----

TStatusColumnProxy::TStatusColumnProxy(QObject *Parent) : QIdentityProxyModel(Parent) {}

void TStatusColumnProxy::SetStatusColumn(int Column)
{
    // Setting the same column again does nothing. A change repaints every cell, because a column
    // can start or stop being drawn as a status.
    if (FStatusColumn == Column)
        return;
    FStatusColumn = Column;
    // The guard keeps an empty model from being asked for index(-1, -1).
    if (rowCount() > 0 && columnCount() > 0)
        emit dataChanged(index(0, 0), index(rowCount() - 1, columnCount() - 1));
}

QString TStatusColumnProxy::StatusDescription(int Status)
{
    // A linear search through the entries; a code that is not listed gives an empty string.
    for (const TStatusEntry &e : StatusEntries)
        if (e.Value == Status)
            return QString::fromUtf16(e.Description);
    return QString();
}

int TStatusColumnProxy::StatusImageIndex(int Status)
{
    for (int i = 0; i < int(std::size(StatusEntries)); ++i)
        if (StatusEntries[i].Value == Status)
            return i;
    return -1;
}

QIcon TStatusColumnProxy::StatusImage(int Status)
{
    // A static cache is built on the first call, one icon per entry in table order, and is then
    // shared by every proxy.
    static QList<QIcon> images;
    if (images.isEmpty()) {
        for (const TStatusEntry &e : StatusEntries) {
            QPixmap pm(14, 14);
            pm.fill(Qt::transparent);
            QPainter p(&pm);
            p.setRenderHint(QPainter::Antialiasing);
            p.setBrush(QColor(e.Color));
            p.setPen(QColor(e.Color).darker(150));
            // An 11-pixel circle inset by 1.5 pixels in a 14-pixel square, with its outline darker
            // than its fill.
            p.drawEllipse(QRectF(1.5, 1.5, 11, 11));
            images << QIcon(pm);
        }
    }
    const int i = StatusImageIndex(Status);
    return i < 0 ? QIcon() : images.at(i);
}

QVariant TStatusColumnProxy::data(const QModelIndex &Index, int Role) const
{
    if (!Index.isValid())
        return {};
    // The status cell reads the raw source value and parses it after trimming. For example, " 1 "
    // parses to 1 and shows the description of that code together with its picture.
    if (Index.column() == FStatusColumn && FStatusColumn >= 0) {
        const QVariant raw = QIdentityProxyModel::data(Index, Qt::EditRole);
        bool ok = false;
        const int code = raw.toString().trimmed().toInt(&ok);
        switch (Role) {
        case Qt::DisplayRole:
        case Qt::ToolTipRole:
            // Tooltips appear only when cell hints are on.
            if (Role == Qt::ToolTipRole && !FCellHints)
                return {};
            if (ok && StatusImageIndex(code) >= 0)
                return StatusDescription(code);
            // Text that does not parse, or a code with no entry, is shown as the raw text. For
            // example, "7" stays "7", and since 7 has no entry its picture is an empty icon.
            return raw.toString();
        case Qt::DecorationRole:
            return ok ? StatusImage(code) : QIcon();
        case Qt::EditRole:
            // The edit role keeps the raw code, so a sort by edit role orders statuses by code,
            // not by description.
            return raw;
        default:
            return QIdentityProxyModel::data(Index, Role);
        }
    }
    // In the other columns, the tooltip repeats the display text when hints are on.
    if (Role == Qt::ToolTipRole)
        return FCellHints ? QIdentityProxyModel::data(Index, Qt::DisplayRole) : QVariant();
    return QIdentityProxyModel::data(Index, Role);
}

QVariant TStatusColumnProxy::headerData(int Section, Qt::Orientation Orientation, int Role) const
{
    // Only horizontal display headers registered through SetHeader are replaced; everything else
    // comes from the source.
    if (Orientation == Qt::Horizontal && Role == Qt::DisplayRole && FHeaders.contains(Section))
        return FHeaders.value(Section);
    return QIdentityProxyModel::headerData(Section, Orientation, Role);
}

Qt::ItemFlags TStatusColumnProxy::flags(const QModelIndex &Index) const
{
    // Every cell is read-only, whatever the source model allows.
    return QIdentityProxyModel::flags(Index) & ~Qt::ItemIsEditable;
}

// ---- the grid ----

TWorkGroupGrid::TWorkGroupGrid(QWidget *Parent) : QTableView(Parent)
{
    SetupGrid(this);
}

void TWorkGroupGrid::SetEmptyText(const QString &Text)
{
    FEmptyText = Text;
    viewport()->update();
}

void TWorkGroupGrid::paintEvent(QPaintEvent *Event)
{
    // The placeholder is painted after the normal painting. It appears only when the model has no
    // rows and a text is set, drawn top-centred and word-wrapped with a 6-pixel margin.
    QTableView::paintEvent(Event);
    if (!model() || model()->rowCount() > 0 || FEmptyText.isEmpty())
        return;
    QPainter p(viewport());
    p.setPen(palette().color(QPalette::PlaceholderText));
    p.drawText(viewport()->rect().adjusted(6, 6, -6, -6), Qt::AlignHCenter | Qt::AlignTop | Qt::TextWordWrap,
               FEmptyText);
}

// ---- the grid and the table's current row ----

TContactGridLink::TContactGridLink(QTableView *Grid, TContactTable *Table, QObject *Parent)
    : QObject(Parent), FGrid(Grid), FTable(Table)
{
    // Grid to table: a row chosen in the grid becomes the table's current row. FSyncing stops the
    // resulting CurrentChanged from selecting the grid row again.
    connect(Grid->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this](const QModelIndex &Current) {
                if (FSyncing || !FTable)
                    return;
                const int row = Current.isValid() ? TableRow(Current.row()) : -1;
                if (row >= 0 && row != FTable->CurrentIndex()) {
                    FSyncing = true;
                    FTable->SetCurrentIndex(row);
                    FSyncing = false;
                }
            });
    // Table to grid: a new current row in the table is selected in the grid.
    connect(Table, &TContactTable::CurrentChanged, this, [this] { SelectCurrent(); });
    // A reload resets the grid; it shows the table's current row again.
    connect(Grid->model(), &QAbstractItemModel::modelReset, this, [this] { SelectCurrent(); });
    // A layout change, such as a re-sort, can move the table's current row to another grid row, so
    // it is selected again.
    connect(Grid->model(), &QAbstractItemModel::layoutChanged, this, [this] { SelectCurrent(); });
}

QModelIndex TContactGridLink::ToSource(const QModelIndex &Index) const
{
    QModelIndex i = Index;
    const QAbstractItemModel *m = FGrid->model();
    // Walks from the view's model down through each proxy, mapping the index at every level, and
    // stops at the first model that is not a proxy.
    while (auto *proxy = qobject_cast<const QAbstractProxyModel *>(m)) {
        i = proxy->mapToSource(i);
        m = proxy->sourceModel();
    }
    return i;
}

QModelIndex TContactGridLink::FromSource(const QModelIndex &Index) const
{
    // The chain is built outermost first and prepended, so the mapping runs from the innermost
    // proxy outwards. For ContactsSort over ContactsProxy over the table, the chain is
    // ContactsProxy, then ContactsSort.
    QList<const QAbstractProxyModel *> chain;
    const QAbstractItemModel *m = FGrid->model();
    while (auto *proxy = qobject_cast<const QAbstractProxyModel *>(m)) {
        chain.prepend(proxy);
        m = proxy->sourceModel();
    }
    QModelIndex i = Index;
    for (const QAbstractProxyModel *proxy : chain)
        i = proxy->mapFromSource(i);
    return i;
}

int TContactGridLink::TableRow(int GridRow) const
{
    // A grid row outside the model gives -1.
    if (GridRow < 0 || !FGrid->model() || GridRow >= FGrid->model()->rowCount())
        return -1;
    const QModelIndex s = ToSource(FGrid->model()->index(GridRow, 0));
    return s.isValid() ? s.row() : -1;
}

int TContactGridLink::GridRow(int TableRow) const
{
    // A table row outside the table gives -1, as does a row the proxies do not show.
    if (!FTable || TableRow < 0 || TableRow >= FTable->rowCount())
        return -1;
    const QModelIndex g = FromSource(FTable->index(TableRow, 0));
    return g.isValid() ? g.row() : -1;
}

void TContactGridLink::SelectCurrent()
{
    // Nothing is selected while the table reports its controls disabled, or while a selection
    // change is already being mirrored.
    if (FSyncing || !FTable || FTable->ControlsDisabled())
        return;
    const int row = GridRow(FTable->CurrentIndex());
    FSyncing = true;
    // A current table row with no grid row clears both the selection and the grid's current index.
    if (row < 0) {
        FGrid->selectionModel()->clearSelection();
        FGrid->selectionModel()->setCurrentIndex(QModelIndex(), QItemSelectionModel::NoUpdate);
    } else {
        // The current cell goes to the first visual column. qMax turns the -1 of a header with no
        // sections into column 0.
        const int column = FGrid->horizontalHeader()->logicalIndex(0);
        FGrid->selectionModel()->setCurrentIndex(FGrid->model()->index(row, qMax(column, 0)),
                                                 QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    FSyncing = false;
}

// ---- picture buttons ----

namespace {
// Dynamic property that holds a button's normal width while the button is widened; 0 or absent
// means not widened.
const char *const TagProperty = "TaveloTag";
}

void TPictureButtonHover::Add(QWidget *Button)
{
    Button->setMouseTracking(true);
    Button->installEventFilter(this);
}

int TPictureButtonHover::Tag(QWidget *Button)
{
    return Button->property(TagProperty).toInt();
}

bool TPictureButtonHover::eventFilter(QObject *Watched, QEvent *Event)
{
    auto *b = qobject_cast<QWidget *>(Watched);
    if (!b)
        return false;
    // The first mouse move over a button that is not widened stores its width and widens it to
    // ceil(width × Widen). Leaving restores the stored width and clears the property. The filter
    // returns false, so the button still receives every event.
    if (Event->type() == QEvent::MouseMove && Tag(b) < 1) {
        const int width = b->width();
        b->setProperty(TagProperty, width);
        b->setFixedWidth(int(std::ceil(width * Widen)));
    } else if (Event->type() == QEvent::Leave && Tag(b) > 0) {
        b->setFixedWidth(Tag(b));
        b->setProperty(TagProperty, 0);
    }
    return false;
}

// ---- the frame ----

TWorkGroupFrame::TWorkGroupFrame(QWidget *Parent) : QWidget(Parent), FColor(QColor(QRgb(MainColor))) {}

void TWorkGroupFrame::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // The whole widget is filled with FColor first. DoCreate sets FColor as the window's key
    // colour, so only the rounded panel stays visible. Antialiasing is off so the edge pixels are
    // never a blend with the key colour.
    p.fillRect(rect(), FColor);
    p.setRenderHint(QPainter::Antialiasing, false);
    QPainterPath path;
    // The rectangle is shrunk by one pixel so the one-pixel outline stays inside the widget.
    path.addRoundedRect(QRectF(rect()).adjusted(0, 0, -1, -1), 12, 12);
    p.fillPath(path, QColor(0xF4F6FA));
    p.setPen(QColor(0x4A6E9A));
    p.drawPath(path);
}

// ---- reachability and registration lines ----

QString ContactReachabilityText(int Status, const QString &Alias, const QString &Caption, quint8 PickMode)
{
    QString t;
    // Only codes -1, 0, 1 and 3 have a line; any other code gives an empty text and so a blank
    // label. For code 3, the wording depends on whether PickMode is 1.
    switch (Status) {
    case -1:
        t = QStringLiteral("<P align=\"center\"><FONT color=\"#FF0000\"><B>\"%s\"</B> non è al momento raggiungibile, "
                           "perchè non è registrato a <I><B>Tavelo</B></I>.</FONT></P>Premi il bottone <B>%s </B>per "
                           "invitarlo ad iscriversi e a comunicare con te.</P>");
        break;
    case 0:
        t = QStringLiteral("<P align=\"center\"><FONT color=\"#FF0000\"><B>\"%s\"</B> non è raggiungibile, perchè non "
                           "è al momento connesso a <I><B>Tavelo</B></I>.</FONT></P>Premi il bottone <B>%s </B>per "
                           "comunicargli che lo hai cercato.</P>");
        break;
    case 1:
        t = QStringLiteral("<P align=\"center\"><FONT color=\"#008040\"><B>\"%s\"</B> è raggiungibile.</FONT></P>Premi "
                           "il bottone <B>%s </B>per comunicare con lui.</P>");
        break;
    case 3:
        t = PickMode == 1
                ? QStringLiteral("<P align=\"center\"><FONT color=\"#008040\"><B>\"%s\"</B> è occupato.</FONT></P>"
                                 "Premi il bottone <B>%s </B>per inviargli il messaggio.</P>")
                : QStringLiteral("<P align=\"center\"><FONT color=\"#008040\"><B>\"%s\"</B> è occupato.</FONT></P>"
                                 "Premi il bottone <B>%s </B>per comunicargli che lo hai cercato.</P>");
        break;
    default:
        return QString();
    }
    // The alias comes from the service: it is shown as text.
    return StringRes::Format(t, {Alias.toHtmlEscaped(), Caption.toHtmlEscaped()});
}

QString ServiceReachabilityText(int Status, const QString &Caption, quint8 PickMode)
{
    QString t;
    switch (Status) {
    case 0:
        t = QStringLiteral("<P align=\"center\"><FONT color=\"#FF0000\">Il servizio non è disponibile in questo "
                           "momento.</FONT></P>Premi il bottone <B>%s </B>per comunicargli che lo hai cercato.</P>");
        break;
    case 1:
        t = QStringLiteral("<P align=\"center\"><FONT color=\"#008040\">Il servizio è disponibile.</FONT></P>Premi il "
                           "bottone <B>%s </B>per comunicare con l'operatore.</P>");
        break;
    case 3:
        t = PickMode == 1
                ? QStringLiteral("<P align=\"center\"><FONT color=\"#008040\">Il servizio è occupato.</FONT></P>Premi "
                                 "il bottone <B>%s </B>per inviargli il messaggio.</P>")
                : QStringLiteral("<P align=\"center\"><FONT color=\"#008040\">Il servizio è occupato.</FONT></P>Premi "
                                 "il bottone <B>%s </B>per comunicargli che lo hai cercato.</P>");
        break;
    default:
        return QString();
    }
    // The caption fills the single %s; a status without a line gives an empty text.
    return StringRes::Format(t, {Caption.toHtmlEscaped()});
}

QString ContactRegistrationText(int Status, const QString &Alias)
{
    // Only an unregistered contact (-1) gets the invitation link. The link is handled by
    // TDialogWorkGroup::HTMLblIscrizioneLinkClick.
    if (Status != -1)
        return QString();
    return StringRes::Format(QStringLiteral("<P align=\"center\">\"%s\" non è iscritto a Tavelo! <BLINK><B><A "
                                            "href=\"ISCRIVERE\">Invitalo ad iscriversi</A></BLINK></B></P>"),
                             {Alias.toHtmlEscaped()});
}

// ---- the picker ----

const char *const TWinWorkGroup::HelpPage = "/CLNT_LNK_NET/LNK_HOW";

TWinWorkGroup::TWinWorkGroup(TDMPrg *Prg, quint8 PickMode)
    : TWinSuper(Prg, nullptr, Qt::Window | Qt::FramelessWindowHint), FPickMode(PickMode)
{
    setObjectName(QStringLiteral("WinWorkGroup"));
    setWindowTitle(QStringLiteral("Seleziona l'utente da chiamare ..."));

    actChiama = NewAction(this, QStringLiteral("actChiama"), QStringLiteral("CHIAMA"), QString());
    actAggiungiUtente = NewAction(this, QStringLiteral("actAggiungiUtente"), QString(),
                                  QStringLiteral("AGGIUNGI (aggiunge un contatto al tuo @crewNet)"));
    actModificaAliasUtente = NewAction(this, QStringLiteral("actModificaAliasUtente"), QString(),
                                       QStringLiteral("MODIFICA (modifica il nome del contatto)"));
    actEliminaUtente = NewAction(this, QStringLiteral("actEliminaUtente"), QString(),
                                 QStringLiteral("ELIMINA (elimina il contatto selezionato dal tuo @crewNet)"));
    actImportaDaOutlook = NewAction(this, QStringLiteral("actImportaDaOutlook"), QString(),
                                    QStringLiteral("IMPORTA (importa uno o più contatti da un file vCard)"));
    // The four picture actions take their captions from the hint text before the bracketed
    // explanation.
    for (QAction *a : {actAggiungiUtente, actModificaAliasUtente, actEliminaUtente, actImportaDaOutlook})
        a->setText(ShortCaption(a->toolTip()));

    PnlFrame = new TWorkGroupFrame(ClientArea());
    PnlFrame->setObjectName(QStringLiteral("PnlFrame"));
    PnlMain = PnlFrame;
    auto *v = new QVBoxLayout(PnlFrame);
    v->setContentsMargins(14, 10, 14, 12);

    HTMLTitle = new THtmlLabel(PnlFrame);
    HTMLTitle->setObjectName(QStringLiteral("HTMLTitle"));
    HTMLTitle->SetHTMLText(QStringLiteral("<B>RUBRICA di </B><I><B>Tavelo</B></I>"));
    v->addWidget(HTMLTitle);
    BindMoveForm(HTMLTitle);
    BindMoveForm(PnlFrame);

    PgWorkGroup = new QTabWidget(PnlFrame);
    PgWorkGroup->setObjectName(QStringLiteral("PgWorkGroup"));
    TsFriends = new QWidget();
    TsFriends->setObjectName(QStringLiteral("TsFriends"));
    TsFindUsers = new QWidget();
    TsFindUsers->setObjectName(QStringLiteral("TsFindUsers"));
    TsQUISMAServices = new QWidget();
    TsQUISMAServices->setObjectName(QStringLiteral("TsQUISMAServices"));
    PgWorkGroup->addTab(TsFriends, QStringLiteral("@crewNet"));
    PgWorkGroup->addTab(TsFindUsers, QStringLiteral("Cerca Utenti di Tavelo"));
    PgWorkGroup->addTab(TsQUISMAServices, QStringLiteral("Servizi QUISMA"));
    // The user-search page is added but kept hidden.
    PgWorkGroup->setTabVisible(PgWorkGroup->indexOf(TsFindUsers), false);
    v->addWidget(PgWorkGroup, 1);

    // The contacts page: the grid (or the welcome text over it) and the picture buttons.
    auto *fv = new QVBoxLayout(TsFriends);
    fv->setContentsMargins(4, 4, 4, 4);
    // The stack shows either the grid or the welcome text; UpdateWelcomeVisibility chooses which.
    StkFriends = new QStackedWidget(TsFriends);
    GrdWorkGroupUsers = new TWorkGroupGrid(StkFriends);
    GrdWorkGroupUsers->setObjectName(QStringLiteral("GrdWorkGroupUsers"));
    GrdWorkGroupUsers->horizontalHeader()->hide();
    HTMLInfoWorkGroup = new THtmlLabel(StkFriends);
    HTMLInfoWorkGroup->setObjectName(QStringLiteral("HTMLInfoWorkGroup"));
    HTMLInfoWorkGroup->setWordWrap(true);
    HTMLInfoWorkGroup->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    HTMLInfoWorkGroup->SetHTMLText(WelcomeText);
    StkFriends->addWidget(GrdWorkGroupUsers);
    StkFriends->addWidget(HTMLInfoWorkGroup);
    fv->addWidget(StkFriends, 1);
    auto *buttons = new QHBoxLayout();
    BtnAggiungi = NewPictureButton(TsFriends, actAggiungiUtente, QColor(0x2E8B57), QStringLiteral("+"),
                                   QStringLiteral("BtnAggiungi"));
    BtnModifica = NewPictureButton(TsFriends, actModificaAliasUtente, QColor(0x3070C0), QStringLiteral("A"),
                                   QStringLiteral("BtnModifica"));
    BtnElimina = NewPictureButton(TsFriends, actEliminaUtente, QColor(0xC03030), QStringLiteral("-"),
                                  QStringLiteral("BtnElimina"));
    BtnImporta = NewPictureButton(TsFriends, actImportaDaOutlook, QColor(0xD08020), QStringLiteral("@"),
                                  QStringLiteral("BtnImporta"));
    BtnHelp = NewPictureButton(TsFriends, nullptr, QColor(0x606080), QStringLiteral("?"), QStringLiteral("BtnHelp"));
    BtnHelp->SetCaption(QStringLiteral("HELP"));
    BtnHelp->SetHint(QStringLiteral("HELP"));
    auto *hover = new TPictureButtonHover(this);
    for (TVsButton *b : {BtnAggiungi, BtnModifica, BtnElimina, BtnImporta, BtnHelp}) {
        buttons->addWidget(b);
        hover->Add(b);
    }
    buttons->addStretch(1);
    fv->addLayout(buttons);
    connect(BtnHelp, &TVsButton::Clicked, this, [this] { BtnHelpClick(); });

    // The services page.
    auto *sv = new QVBoxLayout(TsQUISMAServices);
    sv->setContentsMargins(4, 4, 4, 4);
    GrdQUISMAServices = new TWorkGroupGrid(TsQUISMAServices);
    GrdQUISMAServices->setObjectName(QStringLiteral("GrdQUISMAServices"));
    GrdQUISMAServices->horizontalHeader()->hide();
    GrdQUISMAServices->setSortingEnabled(false);
    GrdQUISMAServices->SetEmptyText(ServicesEmptyText);
    sv->addWidget(GrdQUISMAServices);

    HTMLblIscrizione = new THtmlLabel(PnlFrame);
    HTMLblIscrizione->setObjectName(QStringLiteral("HTMLblIscrizione"));
    HTMLblIscrizione->setWordWrap(true);
    HTMLblIscrizione->setMinimumHeight(48);
    v->addWidget(HTMLblIscrizione);

    auto *ok = new QHBoxLayout();
    ok->addStretch(1);
    BtnOk = new QPushButton(actChiama->text(), PnlFrame);
    BtnOk->setObjectName(QStringLiteral("BtnOk"));
    BtnAnnulla = new QPushButton(QStringLiteral("Annulla"), PnlFrame);
    BtnAnnulla->setObjectName(QStringLiteral("BtnAnnulla"));
    ok->addWidget(BtnOk);
    ok->addWidget(BtnAnnulla);
    v->addLayout(ok);
    // The OK button triggers the action. Any change to the action copies its text and enabled
    // state onto the button, so updating the action also updates the button.
    connect(BtnOk, &QPushButton::clicked, actChiama, &QAction::trigger);
    connect(actChiama, &QAction::changed, BtnOk, [this] {
        BtnOk->setText(actChiama->text());
        BtnOk->setEnabled(actChiama->isEnabled());
    });
    connect(BtnAnnulla, &QPushButton::clicked, this, [this] { SetModalResult(mrCancel); });
    SetDefaultButton(BtnOk);
    SetCancelButton(BtnAnnulla);

    connect(actChiama, &QAction::triggered, this, [this] { actChiamaExecute(); });
    connect(actAggiungiUtente, &QAction::triggered, this, [this] { actAggiungiUtenteExecute(); });
    connect(actModificaAliasUtente, &QAction::triggered, this, [this] { actModificaAliasUtenteExecute(); });
    connect(actEliminaUtente, &QAction::triggered, this, [this] { actEliminaUtenteExecute(); });
    connect(actImportaDaOutlook, &QAction::triggered, this, [this] { actImportaDaOutlookExecute(); });

    // Calling needs a non-blank selected address, adding needs a session, and editing and deleting
    // need at least one contact.
    ActionLs->Add(actChiama, [this](QAction *a) { a->setEnabled(!GetSelectedEmail().trimmed().isEmpty()); });
    ActionLs->Add(actAggiungiUtente, [this](QAction *a) { a->setEnabled(Session() != nullptr); });
    auto notEmpty = [this](QAction *a) {
        TDMClientTVLO *s = Session();
        a->setEnabled(s && !s->TblWorkGroupUsers.IsEmpty());
    };
    ActionLs->Add(actModificaAliasUtente, notEmpty);
    ActionLs->Add(actEliminaUtente, notEmpty);
    ActionLs->Add(actImportaDaOutlook);

    // The timer runs only while the services page is shown; PageChanged starts and stops it.
    TimerUpdateStatusQUISMAServices.setInterval(30000);
    connect(&TimerUpdateStatusQUISMAServices, &QTimer::timeout, this, [this] {
        if (TDMClientTVLO *s = Session())
            s->UpdateServiceStatuses();
    });

    // Contacts flow from the table through ContactsProxy, which draws the status, into
    // ContactsSort, which sorts case-insensitively on the edit role. The source models are set in
    // DoCreate.
    ContactsProxy = new TStatusColumnProxy(this);
    ContactsProxy->SetStatusColumn(TContactTable::colStatus);
    ContactsProxy->SetCellHints(true);
    ContactsSort = new QSortFilterProxyModel(this);
    ContactsSort->setSourceModel(ContactsProxy);
    ContactsSort->setSortCaseSensitivity(Qt::CaseInsensitive);
    ContactsSort->setSortRole(Qt::EditRole);
    // The services proxy gets its status column only when ApplyServicesColumns finds a "Stato"
    // field.
    ServicesProxy = new TStatusColumnProxy(this);
    ServicesProxy->SetCellHints(true);

    resize(440, 480);
}

TDMClientTVLO *TWinWorkGroup::Session() const
{
    return SessionOf(Prg());
}

void TWinWorkGroup::DoCreate()
{
    TWinSuper::DoCreate();
    RibbonClient->hide();
    RibbonClient->SupportNonClientDrawing = false;
    if (TDMClientTVLO *s = Session()) {
        // Sources are set only when a session exists; without one, both grids stay empty.
        ContactsProxy->setSourceModel(&s->TblWorkGroupUsers);
        ServicesProxy->setSourceModel(&s->TblQUISMAServices);
    }
    GrdWorkGroupUsers->setModel(ContactsSort);
    GrdQUISMAServices->setModel(ServicesProxy);
    // The contacts start sorted by alias.
    ContactsSort->sort(TContactTable::colAlias, Qt::AscendingOrder);
    ApplyContactColumns();
    ApplyServicesColumns();
    connect(ContactsSort, &QAbstractItemModel::modelReset, this, [this] { ApplyContactColumns(); });
    // The focused service row is remembered before a reset (0 when none), so ApplyServicesColumns
    // can put the focus back on it afterwards.
    connect(ServicesProxy, &QAbstractItemModel::modelAboutToBeReset, this, [this] { FServiceRow = qMax(FocusedServiceRow(), 0); });
    connect(ServicesProxy, &QAbstractItemModel::modelReset, this, [this] { ApplyServicesColumns(); });
    connect(ServicesProxy, &QAbstractItemModel::columnsInserted, this, [this] { ApplyServicesColumns(); });
    if (TDMClientTVLO *s = Session()) {
        // The link is made after setModel, because it connects to the grid's model and selection
        // model.
        FContactLink = new TContactGridLink(GrdWorkGroupUsers, &s->TblWorkGroupUsers, this);
        FContactLink->SelectCurrent();
        connect(&s->TblWorkGroupUsers, &TContactTable::CurrentChanged, this, [this] { UpdateReachabilityInfo(); });
    }
    connect(GrdQUISMAServices->selectionModel(), &QItemSelectionModel::currentRowChanged, this,
            [this] { UpdateReachabilityInfo(); });
    connect(GrdWorkGroupUsers, &QAbstractItemView::doubleClicked, this, [this] { ContactDoubleClicked(); });
    connect(GrdQUISMAServices, &QAbstractItemView::doubleClicked, this, [this] { ServiceDoubleClicked(); });

    // The frame panel takes the whole form; its outer colour is the transparent one.
    auto *layout = new QVBoxLayout(ClientArea());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(PnlFrame);
    // The panel's outer colour is the key, which leaves the rounded frame as the window's visible
    // shape.
    SetColorKeyMask(this, PnlFrame->Color());

    PgWorkGroup->setCurrentWidget(TsFriends);
    connect(PgWorkGroup, &QTabWidget::currentChanged, this, [this](int Index) { PageChanged(Index); });
    GrdWorkGroupUsers->setMouseTracking(true);
    UpdateWelcomeVisibility();
    ActionLs->UpdateActions();
}

void TWinWorkGroup::DoShow()
{
    TWinSuper::DoShow();
    CentreOnDesktop(this);
    if (FPickMode == 1) {
        actChiama->setText(QStringLiteral("INVIA"));
        UpdateReachabilityInfo();
    }
    // The keyboard starts in the contact list: the arrow keys choose, Return calls.
    if (PgWorkGroup->currentWidget() == TsFriends && StkFriends->currentWidget() == GrdWorkGroupUsers)
        GrdWorkGroupUsers->setFocus(Qt::OtherFocusReason);
    ActionLs->UpdateActions();
}

void TWinWorkGroup::ApplyContactColumns()
{
    ApplyContactLayout(GrdWorkGroupUsers);
}

void TWinWorkGroup::ApplyServicesColumns()
{
    QHeaderView *h = GrdQUISMAServices->horizontalHeader();
    TDMClientTVLO *s = Session();
    const TServicesTable *t = s ? &s->TblQUISMAServices : nullptr;
    // The columns of the table as it stands: none while it is closed, else one per field in
    // field order, "Stato" first with the presence pictures of the contact grid.
    for (int c = 0; c < h->count(); ++c)
        h->moveSection(h->visualIndex(c), c);
    const bool open = t && t->IsOpen();
    for (int c = 0; c < h->count(); ++c)
        h->setSectionHidden(c, !open || c >= t->FieldCount() || !t->Field(c).Visible);
    const int stato = open ? t->FieldIndex(QStringLiteral("Stato")) : -1;
    ServicesProxy->SetStatusColumn(stato);
    if (stato >= 0 && stato < h->count()) {
        h->moveSection(h->visualIndex(stato), 0);
        // The status column takes the width of the contact grid's status column, which
        // ApplyContactLayout sets to 110.
        GrdQUISMAServices->setColumnWidth(stato, GrdWorkGroupUsers->columnWidth(TContactTable::colStatus));
    }
    h->setStretchLastSection(true);
    // The focus stays on its row across a refresh of the presences; on a freshly opened
    // table it stands on the first service.
    if (open && t->RecordCount() > 0 && !GrdQUISMAServices->selectionModel()->currentIndex().isValid()) {
        // The remembered row is clamped to the table: row 7 in a table of 5 records becomes 4.
        const int row = qBound(0, FServiceRow, t->RecordCount() - 1);
        const int column = qMax(h->logicalIndex(0), 0);
        GrdQUISMAServices->selectionModel()->setCurrentIndex(
            ServicesProxy->index(row, column), QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
    }
    // The row is reset to 0, so a later freshly opened table starts on the first service.
    FServiceRow = 0;
}

void TWinWorkGroup::ConfigureServicesGrid()
{
    TDMClientTVLO *s = Session();
    if (!s)
        return;
    QString message;
    s->LoadServices(message, false);
    // A non-empty message from the load replaces the placeholder of the empty services grid.
    if (!message.isEmpty())
        GrdQUISMAServices->SetEmptyText(message);
    ApplyServicesColumns();
}

void TWinWorkGroup::PageChanged(int Index)
{
    if (PgWorkGroup->widget(Index) == TsQUISMAServices) {
        // Entering the services page reloads it and starts polling; any other page stops the
        // polling.
        ConfigureServicesGrid();
        TimerUpdateStatusQUISMAServices.start();
    } else {
        TimerUpdateStatusQUISMAServices.stop();
    }
    UpdateReachabilityInfo();
    ActionLs->UpdateActions();
}

void TWinWorkGroup::UpdateWelcomeVisibility()
{
    TDMClientTVLO *s = Session();
    const bool empty = !s || s->TblWorkGroupUsers.IsEmpty();
    // With no session or no contacts, the welcome text is shown in place of the grid.
    StkFriends->setCurrentWidget(empty ? static_cast<QWidget *>(HTMLInfoWorkGroup) : GrdWorkGroupUsers);
}

int TWinWorkGroup::FocusedServiceRow() const
{
    TDMClientTVLO *s = Session();
    const QModelIndex i = GrdQUISMAServices->selectionModel() ? GrdQUISMAServices->selectionModel()->currentIndex()
                                                              : QModelIndex();
    // The grid row is used directly as the table row, since ServicesProxy is an identity proxy.
    // The result is -1 with no session, no current cell, or a row past the records.
    if (!s || !i.isValid() || i.row() >= s->TblQUISMAServices.RecordCount())
        return -1;
    return i.row();
}

QString TWinWorkGroup::GetSelectedEmail() const
{
    TDMClientTVLO *s = Session();
    if (!s)
        return QString();
    // The address depends on the page shown: on contacts it is the current row's user name, on
    // services the focused row's "Email" field. Any other page gives an empty string, which
    // disables calling.
    if (PgWorkGroup->currentWidget() == TsFriends) {
        const TContactRow *r = s->TblWorkGroupUsers.Current();
        return r ? r->quisma_username : QString();
    }
    if (PgWorkGroup->currentWidget() == TsQUISMAServices) {
        const TServicesTable &t = s->TblQUISMAServices;
        const int row = FocusedServiceRow();
        if (t.RecordCount() > 0 && t.FieldIndex(QStringLiteral("Email")) >= 0 && row >= 0)
            return t.Text(row, QStringLiteral("Email"));
    }
    return QString();
}

void TWinWorkGroup::UpdateReachabilityInfo()
{
    // The line is cleared first, so every early return leaves it blank.
    HTMLblIscrizione->SetHTMLText(QString());
    TDMClientTVLO *s = Session();
    if (!s)
        return;
    if (PgWorkGroup->currentWidget() == TsFriends) {
        const TContactRow *r = s->TblWorkGroupUsers.Current();
        // A contact with an empty alias gets no line.
        if (r && HasAlias(*r))
            HTMLblIscrizione->SetHTMLText(ContactReachabilityText(r->status, r->Alias, actChiama->text(), FPickMode));
    } else if (PgWorkGroup->currentWidget() == TsQUISMAServices) {
        const TServicesTable &t = s->TblQUISMAServices;
        const int field = t.FieldIndex(QStringLiteral("Stato"));
        const int row = FocusedServiceRow();
        if (field < 0 || row < 0)
            return;
        bool ok = false;
        // A "Stato" value that is not a number leaves the line blank.
        const int status = t.Text(row, QStringLiteral("Stato")).trimmed().toInt(&ok);
        if (ok)
            HTMLblIscrizione->SetHTMLText(ServiceReachabilityText(status, actChiama->text(), FPickMode));
    }
}

void TWinWorkGroup::actChiamaExecute()
{
    // Enablement is recomputed first, because the selection may have changed since the last
    // update. The window closes only when an address is selected.
    ActionLs->UpdateActions();
    if (actChiama->isEnabled())
        SetModalResult(mrOk);
}

void TWinWorkGroup::ContactDoubleClicked()
{
    TDMClientTVLO *s = Session();
    // A double-click on the contacts closes the window with OK whenever the list is not empty; the
    // address is read afterwards by the caller.
    if (s && !s->TblWorkGroupUsers.IsEmpty())
        SetModalResult(mrOk);
}

void TWinWorkGroup::ServiceDoubleClicked()
{
    TDMClientTVLO *s = Session();
    // A double-click on the services needs records and an "Email" field before it closes the
    // window.
    if (s && s->TblQUISMAServices.RecordCount() > 0 && s->TblQUISMAServices.FieldIndex(QStringLiteral("Email")) >= 0)
        SetModalResult(mrOk);
}

void TWinWorkGroup::actAggiungiUtenteExecute()
{
    TDMClientTVLO *s = Session();
    if (!s)
        return;
    // The contacts are reloaded and the welcome text re-checked only when a contact was actually
    // added.
    if (TDialogWorkGroupAddUser::AddWorkGroupUser(Prg(), QString(), QString())) {
        s->RefreshContacts();
        UpdateWelcomeVisibility();
    }
    ActionLs->UpdateActions();
}

void TWinWorkGroup::actModificaAliasUtenteExecute()
{
    TDMClientTVLO *s = Session();
    if (!s || s->TblWorkGroupUsers.IsEmpty())
        return;
    EditCurrentAlias(Prg(), s);
}

void TWinWorkGroup::actEliminaUtenteExecute()
{
    if (!DeleteCurrentUser(Session()))
        return;
    UpdateWelcomeVisibility();
    UpdateReachabilityInfo();
    NudgeCursor();
    ActionLs->UpdateActions();
}

void TWinWorkGroup::actImportaDaOutlookExecute()
{
    // The import's result is ignored; afterwards only the reachability line is redrawn.
    ImportOutlookContacts(Prg());
    UpdateReachabilityInfo();
}

void TWinWorkGroup::BtnHelpClick()
{
    // Opens the help page named by HelpPage through the program module.
    if (TDMPrg *prg = Prg())
        prg->OpenServerPage(QString::fromLatin1(HelpPage), QString());
}

// ---- the contact dialog ----

TDialogWorkGroup::TDialogWorkGroup(TDMPrg *Prg)
    : TWinSuper(Prg, nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint)
{
    setObjectName(QStringLiteral("DialogWorkGroup"));
    setWindowTitle(QStringLiteral("@crewNet"));

    actAggiungiUtente =
        NewAction(this, QStringLiteral("actAggiungiUtente"), QString(), QStringLiteral("Aggiunge un Utente al tuo workgroup"));
    actModificaAliasUtente = NewAction(this, QStringLiteral("actModificaAliasUtente"), QString(),
                                       QStringLiteral("Modifica l'alias con cui vuoi identificare il tuo utente"));
    actEliminaUtente = NewAction(this, QStringLiteral("actEliminaUtente"), QString(),
                                 QStringLiteral("Elimina l'utente selezionato dal tuo @crewNet"));

    PnlFrame = new TWorkGroupFrame(ClientArea());
    PnlFrame->setObjectName(QStringLiteral("PnlFrame"));
    auto *v = new QVBoxLayout(PnlFrame);
    v->setContentsMargins(14, 10, 14, 12);
    HTMLHeader = new THtmlLabel(PnlFrame);
    HTMLHeader->setObjectName(QStringLiteral("HTMLHeader"));
    HTMLHeader->SetHTMLText(QStringLiteral(
        "<IND x=\"9\"><B>Il mio @crewNet</B><BR><IND x=\"15\">Gli utenti del @crewNet possono condividere i loro "
        "files all'interno del @crewDrive"));
    HTMLHeader->setWordWrap(true);
    v->addWidget(HTMLHeader);
    BindMoveForm(HTMLHeader);
    BindMoveForm(PnlFrame);

    GrdWorkGroupUsers = new TWorkGroupGrid(PnlFrame);
    GrdWorkGroupUsers->setObjectName(QStringLiteral("GrdWorkGroupUsers"));
    GrdWorkGroupUsers->SetEmptyText(ContactsEmptyText);
    v->addWidget(GrdWorkGroupUsers, 1);

    HTMLblIscrizione = new THtmlLabel(PnlFrame);
    HTMLblIscrizione->setObjectName(QStringLiteral("HTMLblIscrizione"));
    HTMLblIscrizione->setWordWrap(true);
    HTMLblIscrizione->setMinimumHeight(24);
    // Links in the line react to the mouse but are not opened externally; linkActivated goes to
    // HTMLblIscrizioneLinkClick.
    HTMLblIscrizione->setTextInteractionFlags(Qt::LinksAccessibleByMouse);
    HTMLblIscrizione->setOpenExternalLinks(false);
    connect(HTMLblIscrizione, &QLabel::linkActivated, this,
            [this](const QString &Href) { HTMLblIscrizioneLinkClick(Href); });
    v->addWidget(HTMLblIscrizione);

    auto *buttons = new QHBoxLayout();
    BtnAggiungi = NewPictureButton(PnlFrame, actAggiungiUtente, QColor(0x2E8B57), QStringLiteral("+"),
                                   QStringLiteral("BtnAggiungi"));
    BtnModifica = NewPictureButton(PnlFrame, actModificaAliasUtente, QColor(0x3070C0), QStringLiteral("A"),
                                   QStringLiteral("BtnModifica"));
    BtnElimina = NewPictureButton(PnlFrame, actEliminaUtente, QColor(0xC03030), QStringLiteral("-"),
                                  QStringLiteral("BtnElimina"));
    // The close button has no action; it ends the dialog with OK.
    BtnChiudi = NewPictureButton(PnlFrame, nullptr, QColor(0x606080), QStringLiteral("x"), QStringLiteral("BtnChiudi"));
    BtnChiudi->SetHint(QStringLiteral("Chiude il dialog"));
    auto *hover = new TPictureButtonHover(this);
    for (TVsButton *b : {BtnAggiungi, BtnModifica, BtnElimina}) {
        buttons->addWidget(b);
        hover->Add(b);
    }
    buttons->addStretch(1);
    buttons->addWidget(BtnChiudi);
    hover->Add(BtnChiudi);
    v->addLayout(buttons);
    connect(BtnChiudi, &TVsButton::Clicked, this, [this] { SetModalResult(mrOk); });

    connect(actAggiungiUtente, &QAction::triggered, this, [this] { actAggiungiUtenteExecute(); });
    connect(actModificaAliasUtente, &QAction::triggered, this, [this] { actModificaAliasUtenteExecute(); });
    connect(actEliminaUtente, &QAction::triggered, this, [this] { actEliminaUtenteExecute(); });
    ActionLs->Add(actAggiungiUtente, [this](QAction *a) { a->setEnabled(Session() != nullptr); });
    // Unlike the picker, editing here also needs the current contact to have a quisma_id above 0.
    ActionLs->Add(actModificaAliasUtente, [this](QAction *a) {
        TDMClientTVLO *s = Session();
        const TContactRow *r = s && !s->TblWorkGroupUsers.IsEmpty() ? s->TblWorkGroupUsers.Current() : nullptr;
        a->setEnabled(r && r->quisma_id > 0);
    });
    ActionLs->Add(actEliminaUtente, [this](QAction *a) {
        TDMClientTVLO *s = Session();
        a->setEnabled(s && !s->TblWorkGroupUsers.IsEmpty());
    });

    ContactsProxy = new TStatusColumnProxy(this);
    ContactsProxy->SetStatusColumn(TContactTable::colStatus);
    // These headers are visible here, because this grid's header is not hidden.
    ContactsProxy->SetHeader(TContactTable::colStatus, QStringLiteral("Stato"));
    ContactsProxy->SetHeader(TContactTable::colAlias, QStringLiteral("Alias"));
    ContactsProxy->SetHeader(TContactTable::colQuismaUserName, QStringLiteral("Email"));
    resize(420, 400);
}

TDMClientTVLO *TDialogWorkGroup::Session() const
{
    return SessionOf(Prg());
}

void TDialogWorkGroup::DoCreate()
{
    TWinSuper::DoCreate();
    RibbonClient->hide();
    RibbonClient->SupportNonClientDrawing = false;
    TDMClientTVLO *s = Session();
    if (s)
        ContactsProxy->setSourceModel(&s->TblWorkGroupUsers);
    GrdWorkGroupUsers->setModel(ContactsProxy);
    ApplyContactColumns();
    connect(ContactsProxy, &QAbstractItemModel::modelReset, this, [this] { ApplyContactColumns(); });
    if (s) {
        FContactLink = new TContactGridLink(GrdWorkGroupUsers, &s->TblWorkGroupUsers, this);
        FContactLink->SelectCurrent();
        connect(&s->TblWorkGroupUsers, &TContactTable::CurrentChanged, this, [this] { UpdateRegistrationInfo(); });
    }
    auto *layout = new QVBoxLayout(ClientArea());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(PnlFrame);
    SetColorKeyMask(this, PnlFrame->Color());
    // This dialog is centred already in DoCreate, while the picker is centred in DoShow.
    CentreOnDesktop(this);
    UpdateRegistrationInfo();
    ActionLs->UpdateActions();
}

void TDialogWorkGroup::ApplyContactColumns()
{
    ApplyContactLayout(GrdWorkGroupUsers);
}

void TDialogWorkGroup::UpdateRegistrationInfo()
{
    HTMLblIscrizione->SetHTMLText(QString());
    TDMClientTVLO *s = Session();
    const TContactRow *r = s ? s->TblWorkGroupUsers.Current() : nullptr;
    if (r && HasAlias(*r))
        HTMLblIscrizione->SetHTMLText(ContactRegistrationText(r->status, r->Alias));
}

void TDialogWorkGroup::HTMLblIscrizioneLinkClick(const QString &Href)
{
    // The href is not used: any link in the line invites the current contact.
    Q_UNUSED(Href);
    TDMClientTVLO *s = Session();
    const TContactRow *r = s ? s->TblWorkGroupUsers.Current() : nullptr;
    if (!r || r->quisma_username.isEmpty())
        return;
    const QString email = r->quisma_username;
    ShowHourglass();
    s->Invite(email, true);
    NudgeCursor();
}

void TDialogWorkGroup::actAggiungiUtenteExecute()
{
    if (!Session())
        return;
    // The add's result is not used here, and there is no explicit reload.
    TDialogWorkGroupAddUser::AddWorkGroupUser(Prg(), QString(), QString());
    ActionLs->UpdateActions();
}

void TDialogWorkGroup::actModificaAliasUtenteExecute()
{
    TDMClientTVLO *s = Session();
    if (!s)
        return;
    EditCurrentAlias(Prg(), s);
}

void TDialogWorkGroup::actEliminaUtenteExecute()
{
    if (!DeleteCurrentUser(Session()))
        return;
    UpdateRegistrationInfo();
    NudgeCursor();
    ActionLs->UpdateActions();
}

// ---- the callers ----

bool PickWorkGroupContact(TDMPrg *Prg, int PickMode, QString &Email)
{
    // The address is cleared first, so a cancelled pick leaves it empty.
    Email.clear();
    auto *w = TWinSuperForm::New<TWinWorkGroup>(Prg, quint8(PickMode));
    bool ok = false;
    try {
        w->AfterCreate();
        if (w->ShowModal() == mrOk) {
            // The address is read while the window still exists, because it depends on the
            // window's page and selection.
            Email = w->GetSelectedEmail();
            ok = true;
        }
    } catch (...) {
        w->BeforeFree();
        TWinSuperForm::Free(w);
        throw;
    }
    w->BeforeFree();
    TWinSuperForm::Free(w);
    return ok;
}

void ShowWorkGroupDialog(TDMPrg *Prg)
{
    auto *d = TWinSuperForm::New<TDialogWorkGroup>(Prg);
    try {
        d->AfterCreate();
        d->ShowModal();
    } catch (...) {
        d->BeforeFree();
        TWinSuperForm::Free(d);
        throw;
    }
    d->BeforeFree();
    TWinSuperForm::Free(d);
}

void RegisterWorkGroupWindow(TMainWindowParts &Parts)
{
    // Hooks the work-group dialog and the contact picker into the main window's parts, each
    // running on the main window's program module.
    Parts.ExecuteWorkGroup = [](TWinMain &Main) { ShowWorkGroupDialog(Main.Prg()); };
    Parts.PickContact = [](TWinMain &Main, int Mode, QString &Email) {
        return PickWorkGroupContact(Main.Prg(), Mode, Email);
    };
}

/*
 * Bridges desktop clipboard formats and drop effects to Qt mime types and drop actions, and
 * implements a drop target over Qt's drag events. Registering a control in the drag-control list
 * makes it accept drops and installs TQSDropTargetImpl as its event filter. That filter turns each
 * DragEnter, DragMove, DragLeave and Drop into the target's DragEnter, DragOver, DragLeave and
 * Drop, with effects first worked out by GetDropEffect. TQSDropTarget asks the owner's callbacks
 * at each step and, at the drop, reads the chosen format's text for OnDropXML. FEventControl is
 * set only while one event is handled; FRefused, FAccepted and FDataObject carry over from enter
 * to drop or leave.
 */
#include "XMLDragDrop.h"

#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QHash>
#include <QMimeData>
#include <QUrl>
#include <QWidget>
#include <QtGlobal>
#include <mutex>

// ---------------------------------------------------------------------------------------------
// Registered formats

QString RegisterClipboardFormat(const QString &name)
{
    // The mutex guards the map because unknown names are inserted into it; the static
    // initialization itself is thread-safe by the language.
    static std::mutex lock;
    static QHash<QString, QString> registered = {
        // The shell's file-name formats: on the desktop, the file list.
        {QStringLiteral("FileName"), MimeUriList},
        {QStringLiteral("FileNameW"), MimeUriList},
        {QStringLiteral("Rich Text Format"), QStringLiteral("text/rtf")},
        {QStringLiteral("HTML Format"), QStringLiteral("text/html")},
        {QStringLiteral("Csv"), QStringLiteral("text/csv")},
    };
    std::lock_guard<std::mutex> guard(lock);
    auto it = registered.constFind(name);
    if (it != registered.constEnd())
        return it.value();
    // An unknown name is wrapped into its own mime type, e.g. "Foo" gives
    // application/x-qt-windows-mime;value="Foo", and is stored so the same string comes back
    // later.
    const QString mime = QStringLiteral("application/x-qt-windows-mime;value=\"%1\"").arg(name);
    registered.insert(name, mime);
    return mime;
}

// ---------------------------------------------------------------------------------------------
// Effects

quint32 QSDropEffectsToBits(TQSDropEffects effects)
{
    // Each tested member adds its DROPEFFECT bit; members not tested here add nothing.
    quint32 bits = 0;
    if (effects.Has(adeCopy))
        bits |= DROPEFFECT_COPY;
    if (effects.Has(adeMove))
        bits |= DROPEFFECT_MOVE;
    if (effects.Has(adeLink))
        bits |= DROPEFFECT_LINK;
    if (effects.Has(adeScroll))
        bits |= DROPEFFECT_SCROLL;
    if (effects.Has(adeMultiDrag))
        bits |= DROPEFFECT_MULTIDRAG;
    return bits;
}

TQSDropEffects BitsToQSDropEffects(quint32 bits)
{
    // The inverse mapping; bits not tested here are dropped.
    TQSDropEffects effects;
    if (bits & DROPEFFECT_COPY)
        effects.Include(adeCopy);
    if (bits & DROPEFFECT_MOVE)
        effects.Include(adeMove);
    if (bits & DROPEFFECT_LINK)
        effects.Include(adeLink);
    if (bits & DROPEFFECT_SCROLL)
        effects.Include(adeScroll);
    if (bits & DROPEFFECT_MULTIDRAG)
        effects.Include(adeMultiDrag);
    return effects;
}

quint32 QtActionsToDropEffectBits(Qt::DropActions actions)
{
    // Qt has no scroll or multi-drag action, so only the three basic bits can come out.
    quint32 bits = 0;
    if (actions.testFlag(Qt::CopyAction))
        bits |= DROPEFFECT_COPY;
    if (actions.testFlag(Qt::MoveAction))
        bits |= DROPEFFECT_MOVE;
    if (actions.testFlag(Qt::LinkAction))
        bits |= DROPEFFECT_LINK;
    return bits;
}

Qt::DropAction DropEffectBitsToQtAction(quint32 bits)
{
    // One action by priority copy, move, link: COPY|MOVE gives CopyAction, and no basic bit gives
    // IgnoreAction.
    if (bits & DROPEFFECT_COPY)
        return Qt::CopyAction;
    if (bits & DROPEFFECT_MOVE)
        return Qt::MoveAction;
    if (bits & DROPEFFECT_LINK)
        return Qt::LinkAction;
    return Qt::IgnoreAction;
}

// ---------------------------------------------------------------------------------------------
// The clipboard-format table

namespace {

struct TFormatTable
{
    // Both arrays are indexed by format index minus ClipboardFormatFirst.
    QString Names[ClipboardFormatLast - ClipboardFormatFirst + 1];
    QString Ids[ClipboardFormatLast - ClipboardFormatFirst + 1];

    TFormatTable()
    {
        // Every index first gets a generated name, e.g. index 120 gives "QSDataFormat120"; the
        // named formats below override theirs.
        for (int i = ClipboardFormatFirst; i <= ClipboardFormatLast; ++i)
            Names[i - ClipboardFormatFirst] = QStringLiteral("QSDataFormat%1").arg(i);
        const auto set = [this](int index, const char *name) {
            Names[index - ClipboardFormatFirst] = QString::fromLatin1(name);
        };
        set(97, "CF_OEMTEXT");
        set(98, "CF_UNICODETEXT");
        set(99, "CF_TEXT");
        set(100, "XMLFormat");
        set(110, "Rich Text Format");
        set(163, "Csv");
        set(164, "HTML Format");
        set(165, "FileName");
        // The three text formats are the desktop's plain text; every other row is registered.
        for (int i = 97; i <= 99; ++i)
            Ids[i - ClipboardFormatFirst] = MimeText;
        // From 100 on, ids come from RegisterClipboardFormat, so FileName maps to the uri list and
        // generated names get a wrapped mime type.
        for (int i = 100; i <= ClipboardFormatLast; ++i)
            Ids[i - ClipboardFormatFirst] = RegisterClipboardFormat(Names[i - ClipboardFormatFirst]);
    }
};

const TFormatTable &FormatTable()
{
    // Built once, at the first lookup.
    static const TFormatTable table;
    return table;
}

} // namespace

QString ClipboardFormatName(int index)
{
    // Out-of-range indexes give an empty name and id.
    if (index < ClipboardFormatFirst || index > ClipboardFormatLast)
        return {};
    return FormatTable().Names[index - ClipboardFormatFirst];
}

QString ClipboardFormatId(int index)
{
    if (index < ClipboardFormatFirst || index > ClipboardFormatLast)
        return {};
    return FormatTable().Ids[index - ClipboardFormatFirst];
}

void XMLDragDropStartup()
{
    // Forces the table, and so every registration, to be built now rather than at the first
    // lookup.
    FormatTable();
}

QString TQSClpbrdFormat::GetFormatId() const
{
    // A nameless format has no id, which Offers treats as not offered.
    if (FormatName.isEmpty())
        return {};
    // A table name gives the table's id, plain text for the three text formats; any other name is
    // registered.
    for (int i = ClipboardFormatFirst; i <= ClipboardFormatLast; ++i)
        if (ClipboardFormatName(i) == FormatName)
            return ClipboardFormatId(i);
    return RegisterClipboardFormat(FormatName);
}

TQSFormatEtc TQSClpbrdFormat::FormatEtc() const
{
    return TQSFormatEtc{GetFormatId(), Aspect, Tymed};
}

bool AddFormatByIndex(TQSClpbrdFormats &formats, int index)
{
    // Out-of-range indexes add nothing and answer false; the entry appended keeps the default
    // Aspect and Tymed.
    if (index < ClipboardFormatFirst || index > ClipboardFormatLast)
        return false;
    TQSClpbrdFormat item;
    item.FormatName = ClipboardFormatName(index);
    item.IdxFmt = index;
    formats.append(item);
    return true;
}

QString ReadHGlobalText(const QByteArray &block)
{
    // Text stops at the first NUL byte; a block without one is read whole as UTF-8.
    const qsizetype end = block.indexOf('\0');
    return QString::fromUtf8(end < 0 ? block : block.left(end));
}

// ---------------------------------------------------------------------------------------------
// Registered controls

TQSDragControl::~TQSDragControl()
{
    // The control stops accepting drops and loses the filter when its entry goes.
    SetDragControl(nullptr);
}

void TQSDragControl::SetDragControl(QWidget *control)
{
    // Without an owner or its filter, a control is stored but not made a drop window.
    QObject *filter = FOwner ? FOwner->FDropWindowFilter : nullptr;
    // A destroyed control is only forgotten (the pointer is already clear).
    if (FDragControl) {
        if (filter)
            FDragControl->removeEventFilter(filter);
        FDragControl->setAcceptDrops(false);
    }
    FDragControl = control;
    if (FDragControl && filter) {
        FDragControl->setAcceptDrops(true);
        FDragControl->installEventFilter(filter);
    }
}

TQSDragControl &TQSDragControlLists::Add()
{
    // Entries are owned through unique_ptr, so Delete and Clear run each entry's destructor, which
    // unhooks its control.
    FItems.push_back(std::make_unique<TQSDragControl>(FOwner));
    return *FItems.back();
}

void TQSDragControlLists::Delete(int index)
{
    if (index < 0 || index >= Count())
        return;
    FItems.erase(FItems.begin() + index);
}

void TQSDragControlLists::Clear()
{
    FItems.clear();
}

// ---------------------------------------------------------------------------------------------
// The drop target's link to the controls

TQSWinControlLink::TQSWinControlLink(QObject *owner) : QObject(owner) {}

TQSWinControlLink::~TQSWinControlLink() = default;

void TQSWinControlLink::TrimFormats()
{
    // The first call records the formats present as the fixed ones; later calls cut back whatever
    // the owner appended, e.g. 2 fixed plus 1 added goes back to 2.
    if (FFixedFormatCount < 0) {
        FFixedFormatCount = int(ClpbrdFormats.size());
        return;
    }
    while (ClpbrdFormats.size() > FFixedFormatCount)
        ClpbrdFormats.removeLast();
}

// The drag events of the registered controls, turned into the drop target's operations.
class TQSDropTargetImpl : public QObject
{
public:
    explicit TQSDropTargetImpl(TQSCustomDropTarget *target) : FTarget(target) {}

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        // Only the four drag events are handled; every other event passes through.
        switch (event->type()) {
        case QEvent::DragEnter:
        case QEvent::DragMove:
        case QEvent::DragLeave:
        case QEvent::Drop:
            break;
        default:
            return false;
        }
        auto *control = qobject_cast<QWidget *>(watched);
        if (!control)
            return false;
        try {
            // FEventControl is set only for the length of one event, so ControlAt finds a control
            // only inside a drag event.
            FTarget->FEventControl = control;
            Handle(control, event);
        } catch (...) {
            // Nothing may leave the drag loop: the drop is refused.
            qWarning("Drop target: a handler failed; the drop is refused");
            event->ignore();
        }
        FTarget->FEventControl = nullptr;
        // Drag events of registered controls are always consumed, so the controls never handle
        // them themselves.
        return true;
    }

private:
    void Handle(QWidget *control, QEvent *event)
    {
        if (event->type() == QEvent::DragLeave) {
            FTarget->DragLeave();
            return;
        }
        auto *drop = static_cast<QDropEvent *>(event);
        const TShiftState shift{drop->modifiers(), drop->buttons()};
        // The handlers get a global point and the keys and buttons of the event.
        const QPoint pt = control->mapToGlobal(drop->position().toPoint());
        const quint32 offered = QtActionsToDropEffectBits(drop->possibleActions());
        // Effects start from GetDropEffect over the actions offered; the handler may narrow them.
        TQSDropEffects effects = BitsToQSDropEffects(FTarget->GetDropEffect(shift, pt, offered));
        qint32 answer = OLE_S_OK;
        switch (event->type()) {
        case QEvent::DragEnter:
            answer = FTarget->DragEnter(drop->mimeData(), shift, pt, effects);
            break;
        case QEvent::DragMove:
            answer = FTarget->DragOver(shift, pt, effects);
            break;
        default:
            answer = FTarget->Drop(drop->mimeData(), shift, pt, effects);
            // The data object is released right after each drop.
            FTarget->ReleaseDataObject();
            break;
        }
        // A failure answer refuses; otherwise the effects decide.
        const Qt::DropAction action = DropEffectBitsToQtAction(QSDropEffectsToBits(effects) & offered);
        // E.g. answer OLE_S_OK, effects copy, offered copy|move: CopyAction is accepted; effects
        // move with only copy offered masks to nothing and is ignored.
        if (answer >= 0 && action != Qt::IgnoreAction) {
            drop->setDropAction(action);
            drop->accept();
        } else {
            drop->setDropAction(Qt::IgnoreAction);
            drop->ignore();
        }
    }

    TQSCustomDropTarget *FTarget;
};

// ---------------------------------------------------------------------------------------------
// TQSCustomDropTarget

TQSCustomDropTarget::TQSCustomDropTarget(QObject *owner) : TQSWinControlLink(owner)
{
    // The implementation doubles as the filter that SetDragControl installs on each control.
    FImpl = new TQSDropTargetImpl(this);
    FDropWindowFilter = FImpl;
}

TQSCustomDropTarget::~TQSCustomDropTarget()
{
    // Every listed control stops being a drop window.
    DragControlLists.Clear();
    // The controls are cleared before the filter is deleted, so each removes it while it still
    // exists.
    FDropWindowFilter = nullptr;
    delete FImpl;
}

int TQSCustomDropTarget::FindFormatIndex(const TQSFormatEtc &formatetc) const
{
    for (const TQSClpbrdFormat &item : ClpbrdFormats) {
        // Id, aspect and tymed must all match; the first matching entry decides, giving -1 when
        // its name is not in the table.
        if (item.GetFormatId() != formatetc.cfFormat || !(item.Aspect == formatetc.Aspect)
            || item.Tymed != formatetc.Tymed)
            continue;
        for (int i = ClipboardFormatFirst; i <= ClipboardFormatLast; ++i)
            if (ClipboardFormatName(i) == item.FormatName)
                return i;
        return -1;
    }
    return -1;
}

quint32 TQSCustomDropTarget::GetDropEffect(const TShiftState &shift, const QPoint &pt, quint32 offered)
{
    // The target's DropEffects mask the offered bits; the scroll bit is not masked.
    quint32 allowed = offered;
    if (!DropEffects.Has(adeCopy))
        allowed &= ~DROPEFFECT_COPY;
    if (!DropEffects.Has(adeMove))
        allowed &= ~DROPEFFECT_MOVE;
    if (!DropEffects.Has(adeLink))
        allowed &= ~DROPEFFECT_LINK;
    if (!DropEffects.Has(adeMultiDrag))
        allowed &= ~DROPEFFECT_MULTIDRAG;
    // A handler gets the masked bits, and its answer is returned as it is.
    if (OnGetDropEffect) {
        int effect = int(allowed);
        OnGetDropEffect(this, FCurrentTarget.data(), nullptr, shift, pt, effect);
        return quint32(effect);
    }
    const bool withShift = shift.Shift();
    const bool withCtrl = shift.Ctrl();
    quint32 result = 0;
    // Ctrl alone gives link, Shift alone gives move unless multi-drag is allowed, otherwise copy,
    // move, link by priority; e.g. offered copy|move with Shift gives MOVE, with no key COPY.
    if (withCtrl && !withShift && (allowed & DROPEFFECT_LINK))
        result = DROPEFFECT_LINK;
    else if (withShift && !withCtrl && (allowed & DROPEFFECT_MOVE) && !(allowed & DROPEFFECT_MULTIDRAG))
        result = DROPEFFECT_MOVE;
    else if (allowed & DROPEFFECT_COPY)
        result = DROPEFFECT_COPY;
    else if (allowed & DROPEFFECT_MOVE)
        result = DROPEFFECT_MOVE;
    else if (allowed & DROPEFFECT_LINK)
        result = DROPEFFECT_LINK;
    // The multi-drag bit is kept only when no modifier is held.
    if ((allowed & DROPEFFECT_MULTIDRAG) && !withShift && !withCtrl)
        result |= DROPEFFECT_MULTIDRAG;
    return result;
}

bool TQSCustomDropTarget::Offers(const QMimeData *data, const TQSFormatEtc &formatetc)
{
    return data && !formatetc.cfFormat.isEmpty() && data->hasFormat(formatetc.cfFormat);
}

QWidget *TQSCustomDropTarget::ControlAt(const QPoint &pt) const
{
    QWidget *control = FEventControl.data();
    if (!control)
        return nullptr;
    // The deepest child under the point, or the event control itself.
    QWidget *child = control->childAt(control->mapFromGlobal(pt));
    return child ? child : control;
}

qint32 TQSCustomDropTarget::DragEnter(const QMimeData *dataObj, const TShiftState &, const QPoint &,
                                      TQSDropEffects &effects)
{
    FAccepted = false;
    // The drag is accepted when the data offers any listed format; DragOver reuses FAccepted for
    // the rest of the drag.
    for (const TQSClpbrdFormat &item : ClpbrdFormats) {
        if (Offers(dataObj, item.FormatEtc())) {
            FAccepted = true;
            break;
        }
    }
    if (!FAccepted)
        effects = TQSDropEffects{adeNone};
    // A refusal is carried by the effects, which Handle turns into an ignored event.
    return OLE_S_OK;
}

qint32 TQSCustomDropTarget::DragOver(const TShiftState &, const QPoint &, TQSDropEffects &effects)
{
    if (!FAccepted)
        effects = TQSDropEffects{adeNone};
    return OLE_S_OK;
}

// ---------------------------------------------------------------------------------------------
// TQSDropTarget

namespace {

// The text of a format as the owner gets it. The file list gives the first file's local path,
// and only when every entry is a local file; other formats give their bytes up to the first
// #0. False when there is nothing to read.
bool ReadFormatText(const QMimeData *data, const QString &mime, QString &text)
{
    if (mime == MimeUriList) {
        const QList<QUrl> urls = data->urls();
        if (urls.isEmpty())
            return false;
        QStringList paths;
        for (QUrl url : urls) {
            const QString host = url.host();
            // One remote entry, or one with another host, refuses the whole list.
            if (!url.isLocalFile() || !(host.isEmpty() || host == QLatin1String("localhost")))
                return false;
            // The host is cleared after the check, so localhost URLs convert like plain file URLs.
            url.setHost(QString());
            paths << url.toLocalFile();
            if (paths.last().isEmpty())
                return false;
        }
        // Every entry is checked, but only the first path is handed over.
        text = paths.first();
        return true;
    }
    const QByteArray bytes = data->data(mime);
    // Empty bytes count as not delivered.
    if (bytes.isEmpty())
        return false;
    text = ReadHGlobalText(bytes);
    return true;
}

} // namespace

qint32 TQSDropTarget::DragEnter(const QMimeData *dataObj, const TShiftState &shift, const QPoint &pt,
                                TQSDropEffects &effects)
{
    // Without OnSetFormatAccept the drag is accepted here, and the format check alone decides.
    bool acceptDrag = true;
    FRefused = false;
    if (OnSetFormatAccept) {
        FCurrentTarget = ControlAt(pt);
        // The owner sees the control under the point and may append formats to the trimmed list.
        TrimFormats();
        OnSetFormatAccept(this, FCurrentTarget.data(), nullptr, FDragType, shift, acceptDrag, ClpbrdFormats);
    }
    if (!acceptDrag) {
        // Refused by the owner: the drag's data is not held, and nothing is shown or dropped.
        FRefused = true;
        FAccepted = false;
        FDataObject = nullptr;
        effects = TQSDropEffects{adeNone};
        return OLE_S_OK;
    }
    qint32 answer = TQSCustomDropTarget::DragEnter(dataObj, shift, pt, effects);
    // The data object is held for DragOver's format checks until a leave or a refused enter clears
    // it.
    FDataObject = const_cast<QMimeData *>(dataObj);
    // When no format matched, OnDragEnter is not called and, without OnSetFormatAccept, the
    // current target is not updated.
    if (!(effects == TQSDropEffects{adeNone})) {
        if (!OnSetFormatAccept) {
            FCurrentTarget = ControlAt(pt);
            TrimFormats();
        }
        if (OnDragEnter)
            answer = OnDragEnter(this, FCurrentTarget.data(), nullptr, dataObj, shift, pt, effects, ClpbrdFormats);
    }
    return answer;
}

qint32 TQSDropTarget::DragOver(const TShiftState &shift, const QPoint &pt, TQSDropEffects &effects)
{
    // A refused drag stays refused through all its moves.
    if (FRefused) {
        effects = TQSDropEffects{adeNone};
        return OLE_S_OK;
    }
    if (OnSetFormatAccept) {
        // The acceptance answer is ignored during moves; only the formats may change.
        bool unused = true;
        OnSetFormatAccept(this, FCurrentTarget.data(), nullptr, FDragType, shift, unused, ClpbrdFormats);
    }
    if (!OnDragOver)
        return TQSCustomDropTarget::DragOver(shift, pt, effects);
    qint32 answer = OLE_S_OK;
    // OnDragOver is called for each offered format in list order until one answers OLE_S_OK; the
    // last answer is returned, and OLE_S_OK with unchanged effects when none is offered.
    for (qsizetype i = 0; i < ClpbrdFormats.size(); ++i) {
        const TQSFormatEtc formatetc = ClpbrdFormats.at(i).FormatEtc();
        if (!Offers(FDataObject.data(), formatetc))
            continue;
        answer = OnDragOver(this, FCurrentTarget.data(), nullptr, shift, pt, effects, formatetc,
                            FindFormatIndex(formatetc));
        if (answer == OLE_S_OK)
            break;
    }
    return answer;
}

qint32 TQSDropTarget::DragLeave()
{
    // Leaving clears the data and the refusal, so the next enter starts afresh.
    FDataObject = nullptr;
    FRefused = false;
    if (OnDragLeave)
        return OnDragLeave(this, FCurrentTarget.data());
    return OLE_S_OK;
}

qint32 TQSDropTarget::Drop(const QMimeData *dataObj, const TShiftState &shift, const QPoint &pt,
                           TQSDropEffects &effects)
{
    if (FRefused) {
        // Handle calls no DragLeave after a drop, so the flag is reset here.
        FRefused = false;
        effects = TQSDropEffects{adeNone};
        return OLE_S_FALSE;
    }
    // OnDrop runs before a format is chosen; its answer is the one returned when a format is read.
    const qint32 answer = OnDrop ? OnDrop(dataObj, shift, pt, effects) : OLE_S_OK;
    // An out-of-range default falls back to 0 and is stored back.
    if (IdxFmtDefaut < 0 || IdxFmtDefaut >= ClpbrdFormats.size())
        IdxFmtDefaut = 0;
    int taken = -1;
    if (IdxFmtDefaut < ClpbrdFormats.size() && Offers(dataObj, ClpbrdFormats.at(IdxFmtDefaut).FormatEtc()))
        taken = IdxFmtDefaut;
    // Otherwise the first listed format the data offers, e.g. formats [XMLFormat, FileName] with
    // only a uri list dropped take index 1.
    for (int i = 0; taken < 0 && i < ClpbrdFormats.size(); ++i)
        if (Offers(dataObj, ClpbrdFormats.at(i).FormatEtc()))
            taken = i;
    if (taken < 0) {
        effects = TQSDropEffects{adeNone};
        return OLE_S_FALSE;
    }
    // Later OnSetFormatAccept calls see the drag type as a drag and drop.
    FDragType = adtDragDrop;
    const TQSFormatEtc formatetc = ClpbrdFormats.at(taken).FormatEtc();
    QString text;
    if (!ReadFormatText(dataObj, formatetc.cfFormat, text)) {
        // Offered but not delivered (or not local files): nothing is handed over.
        effects = TQSDropEffects{adeNone};
        return OLE_S_FALSE;
    }
    if (OnDropXML)
        OnDropXML(this, FCurrentTarget.data(), nullptr, formatetc, text, FindFormatIndex(formatetc), effects);
    return answer;
}

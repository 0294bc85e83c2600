/*
 * Bridges the drag-and-drop model of flags and clipboard format names onto Qt's drag machinery.
 * Effect sets map to and from Qt drop actions, and format names resolve to MIME types or
 * registered format ids. A drop source attaches to one control through TWinControlLink, filters
 * that control's mouse events and starts a QDrag once the pointer moves far enough. TKwDragData
 * then fetches data lazily through QueryGetData, SetData and GetData on each request.
 * TKwFileDropSource serves its Files as a URI list, and TQSDropFileDropSource lets handlers refuse
 * the data and hear when the drag ends.
 */
#include "KwDragDrop.h"

#include <QAbstractScrollArea>
#include <QApplication>
#include <QDrag>
#include <QMouseEvent>
#include <QUrl>
#include <QWidget>

// ---------------------------------------------------------------------------------------------
// Effects and formats

Qt::DropActions DropEffectsToQt(TDropEffects effects)
{
    // Only copy, move and link are mapped, each to its Qt action: copy plus move gives
    // CopyAction|MoveAction.
    Qt::DropActions actions;
    if (effects.Has(deCopy))
        actions |= Qt::CopyAction;
    if (effects.Has(deMove))
        actions |= Qt::MoveAction;
    if (effects.Has(deLink))
        actions |= Qt::LinkAction;
    return actions;
}

TDropEffects QtToDropEffects(Qt::DropActions actions)
{
    // An empty set of actions gives an empty set of effects.
    TDropEffects effects;
    if (actions.testFlag(Qt::CopyAction))
        effects.Include(deCopy);
    if (actions.testFlag(Qt::MoveAction))
        effects.Include(deMove);
    if (actions.testFlag(Qt::LinkAction))
        effects.Include(deLink);
    return effects;
}

namespace {

// The standard formats, known by number on Windows: here by their names.
const char *const StandardFormats[] = {
    "CF_TEXT",           "CF_BITMAP",          "CF_METAFILEPICT", "CF_SYLK",        "CF_DIF",
    "CF_TIFF",           "CF_OEMTEXT",         "CF_DIB",          "CF_PALETTE",     "CF_PENDATA",
    "CF_RIFF",           "CF_WAVE",            "CF_UNICODETEXT",  "CF_ENHMETAFILE", "CF_HDROP",
    "CF_LOCALE",         "CF_MAX",             "CF_OWNERDISPLAY", "CF_DSPTEXT",     "CF_DSPBITMAP",
    "CF_DSPMETAFILEPICT", "CF_DSPENHMETAFILE", "CF_PRIVATEFIRST", "CF_PRIVATELAST", "CF_GDIOBJFIRST",
    "CF_GDIOBJLAST",
};

// The shell's formats and the names they are registered under.
const struct
{
    const char *Name;
    const char *Registered;
} ShellFormats[] = {
    {"CF_IDLIST", "Shell IDList Array"},
    {"CF_OBJECTPOSITIONS", "Shell Object Offsets"},
    {"CF_NETRESOURCE", "Net Resource"},
    {"CF_FILEGROUPDESCRIPTORA", "FileGroupDescriptor"},
    {"CF_FILEGROUPDESCRIPTORW", "FileGroupDescriptorW"},
    {"CF_FILECONTENTS", "FileContents"},
    {"CF_FILENAMEA", "FileName"},
    {"CF_FILENAMEW", "FileNameW"},
    {"CF_PRINTERS", "PrinterFriendlyName"},
    {"CF_FILENAMEMAPA", "FileNameMap"},
    {"CF_FILENAMEMAPW", "FileNameMapW"},
    {"CF_SHELLURL", "UniformResourceLocator"},
    {"CF_PREFERREDDROPEFFECT", "Preferred DropEffect"},
    {"CF_PERFORMEDDROPEFFECT", "Performed DropEffect"},
    {"CF_PASTESUCCEEDED", "Paste Succeeded"},
    {"CF_INDRAGLOOP", "InShellDragLoop"},
    {"CF_FILEDESCRIPTOR", "FileGroupDescriptor"},
    {"CF_FILENAME", "FileName"},
    {"CF_FILENAMEMAP", "FileNameMap"},
};

} // namespace

// Resolution order: empty gives empty; CF_HDROP gives the URI-list type; the three text formats
// give the text type. A standard name registers in upper case, and a shell name registers under
// its registered name, so "cf_filename" gives "FileName". Any other name registers as written,
// with its letter case kept.
QString TClpbrdFormat::GetFormatId() const
{
    if (FormatName.isEmpty())
        return {};
    const QString upper = FormatName.toUpper();
    if (upper == QLatin1String("CF_HDROP"))
        return MimeUriList;
    if (upper == QLatin1String("CF_TEXT") || upper == QLatin1String("CF_OEMTEXT")
        || upper == QLatin1String("CF_UNICODETEXT"))
        return MimeText;
    for (const char *name : StandardFormats)
        if (upper == QLatin1String(name))
            return RegisterClipboardFormat(upper);
    for (const auto &shell : ShellFormats)
        if (upper == QLatin1String(shell.Name))
            return RegisterClipboardFormat(QString::fromLatin1(shell.Registered));
    return RegisterClipboardFormat(FormatName);
}

void KwDragDropStartup()
{
    // The shell names are registered up front; the returned ids are not kept.
    for (const auto &shell : ShellFormats)
        RegisterClipboardFormat(QString::fromLatin1(shell.Registered));
}

// ---------------------------------------------------------------------------------------------
// TWinControlLink

TWinControlLink::TWinControlLink(QObject *owner) : QObject(owner) {}

TWinControlLink::~TWinControlLink()
{
    ForgetControl();
}

void TWinControlLink::ForgetControl()
{
    // The destroyed connection of the former control is cut, so its destruction no longer clears
    // the current one.
    QObject::disconnect(FDestroyedLink);
    FDragControl = nullptr;
}

void TWinControlLink::SetDragControl(QWidget *control)
{
    if (control == FDragControl.data())
        return;
    // UnlinkControl runs while FDragControl still holds the old control, before it is forgotten.
    if (FDragControl)
        UnlinkControl();
    ForgetControl();
    FDragControl = control;
    if (!control)
        return;
    if (QObject *owner = parent()) {
        // Any sibling link under the same owner that holds this control is released, so only one
        // link of an owner drives a control. A null control just unlinks.
        for (QObject *child : owner->children()) {
            auto *other = dynamic_cast<TWinControlLink *>(child);
            if (other && other != this && other->FDragControl.data() == control)
                other->SetDragControl(nullptr);
        }
    }
    // A control that goes is only forgotten: its window is not touched any more.
    FDestroyedLink = connect(control, &QObject::destroyed, this, [this] { ForgetControl(); });
    LinkControl();
}

// ---------------------------------------------------------------------------------------------
// TKwCustomDropSource

qint32 TKwCustomDropSource::GiveFeedback(TDropEffects effects)
{
    if (OnGiveFeedback)
        return OnGiveFeedback(effects);
    // Without a handler, the default-cursor code is returned.
    return OLE_DRAGDROP_S_USEDEFAULTCURSORS;
}

bool TKwCustomDropSource::GetData(const QString &, QVariant &)
{
    return false;
}

bool TKwCustomDropSource::QueryGetData(const QString &format) const
{
    if (format.isEmpty())
        return false;
    // True only when some listed format resolves to exactly this id, and each item is resolved
    // afresh on every call.
    for (const TClpbrdFormat &item : ClpbrdFormats)
        if (item.GetFormatId() == format)
            return true;
    return false;
}

qint32 TKwCustomDropSource::SetData(const QString &format)
{
    if (OnSetData)
        return OnSetData(format);
    // retrieveData stops only on OLE_DRAGDROP_S_CANCEL, so this default still lets GetData run.
    return OLE_E_NOTIMPL;
}

QStringList TKwCustomDropSource::EnumFormatEtc() const
{
    QStringList formats;
    for (const TClpbrdFormat &item : ClpbrdFormats) {
        const QString id = item.GetFormatId();
        // Formats that resolve to the same id are listed once, in order of first appearance:
        // CF_FILEGROUPDESCRIPTORA and CF_FILEDESCRIPTOR both give "FileGroupDescriptor".
        if (!id.isEmpty() && !formats.contains(id))
            formats.append(id);
    }
    return formats;
}

TDropResult TKwCustomDropSource::Execute(TDropEffects &performed)
{
    performed = TDropEffects{deNone};
    // The drag kept from the previous Execute is freed only when a new one begins.
    delete FLastDrag.data();
    // Handlers run inside exec's nested loop and may destroy this source, so every step after exec
    // tests self.
    QPointer<TKwCustomDropSource> self(this);
    auto *drag = new QDrag(this);
    FLastDrag = drag;
    // The data object holds no data; it asks this source on each request.
    drag->setMimeData(new TKwDragData(this));
    connect(drag, &QDrag::actionChanged, this, [this](Qt::DropAction action) {
        try {
            GiveFeedback(QtToDropEffects(action));
        } catch (...) {
            qWarning("Drag source: the feedback handler failed");
        }
    });
    // Blocks in a nested loop until the drop or cancel, offering the actions of DropEffects.
    const Qt::DropAction action = drag->exec(DropEffectsToQt(DropEffects));
    // The drag is not freed here: its data serves the target's requests after the drop.
    if (!self)
        return drCancel;
    // A refused or cancelled drag reports an empty effect set.
    if (action == Qt::IgnoreAction) {
        performed = TDropEffects{};
        return drCancel;
    }
    performed = QtToDropEffects(action);
    return drDrop;
}

bool TKwCustomDropSource::eventFilter(QObject *watched, QEvent *event)
{
    // Only the press, move and release events of the filtered widget are looked at; all others
    // pass untouched.
    if (!FMouseWidget || watched != FMouseWidget.data())
        return false;
    const QEvent::Type type = event->type();
    if (type != QEvent::MouseButtonPress && type != QEvent::MouseMove && type != QEvent::MouseButtonRelease)
        return false;
    auto *mouse = static_cast<QMouseEvent *>(event);
    QPointer<QObject> control(watched);
    QPointer<TKwCustomDropSource> self(this);
    try {
        if (type == QEvent::MouseButtonPress) {
            // A left press in automatic mode arms the drag, remembering the modifiers, buttons and
            // both positions.
            if (mouse->button() == Qt::LeftButton && DragMode == dmAutomatic) {
                FPressShift = TShiftState{mouse->modifiers(), mouse->buttons()};
                FPressPos = mouse->globalPosition().toPoint();
                FPressLocal = mouse->position().toPoint();
                FArmed = true;
            }
        } else if (type == QEvent::MouseButtonRelease) {
            // A left release before the threshold disarms, so a plain click starts nothing.
            if (mouse->button() == Qt::LeftButton)
                FArmed = false;
        } else if (FArmed && !FInDrag
                   && (mouse->globalPosition().toPoint() - FPressPos).manhattanLength()
                          >= QApplication::startDragDistance()) {
            // Disarming first and setting FInDrag keeps moves during the nested drag loop from
            // starting another. The distance is Manhattan: with a start distance of 10, a move of
            // 6 right and 4 down starts a drag.
            FArmed = false;
            bool beginDrag = true;
            // The handler may clear beginDrag to veto the drag.
            if (OnStartDrag)
                OnStartDrag(FPressShift, beginDrag);
            if (self && beginDrag) {
                FInDrag = true;
                TDropEffects performed;
                const TDropResult result = Execute(performed);
                if (self) {
                    FInDrag = false;
                    if (OnDragDrop)
                        OnDragDrop(performed, result);
                }
                // AfterDrag runs after OnDragDrop, for a cancelled drag as well as a dropped one.
                if (self)
                    AfterDrag();
            }
        }
    } catch (...) {
        // Nothing may leave the mouse handling; the drag is over.
        qWarning("Drag source: a handler failed");
        // FInDrag is cleared so that a later press can start a new drag.
        if (self)
            FInDrag = false;
    }
    // The event goes on to the control, unless the control went meanwhile.
    return !control;
}

// ---------------------------------------------------------------------------------------------
// TKwFileDropSource

TKwFileDropSource::TKwFileDropSource(QObject *owner) : TKwCustomDropSource(owner)
{
    // A file source offers one format, CF_HDROP, which resolves to the URI-list type.
    TClpbrdFormat format;
    format.FormatName = QStringLiteral("CF_HDROP");
    format.Aspect = TDVAspects{dvaContent};
    format.Tymed = tiHGLOBAL;
    ClpbrdFormats.append(format);
}

TKwFileDropSource::~TKwFileDropSource()
{
    Files.clear();
    // The filter is taken off the widget it was installed on, which may be a viewport rather than
    // the control.
    if (FMouseWidget)
        FMouseWidget->removeEventFilter(this);
    FMouseWidget = nullptr;
    ForgetControl();
}

void TKwFileDropSource::LinkControl()
{
    QWidget *control = FDragControl.data();
    if (!control)
        return;
    // A scroll area's mouse events arrive at its viewport.
    QWidget *target = control;
    if (auto *area = qobject_cast<QAbstractScrollArea *>(control))
        target = area->viewport();
    // The filtered widget is recorded so that UnlinkControl removes the filter from that same
    // widget.
    FMouseWidget = target;
    // Disarming here keeps a press seen on another widget from starting a drag.
    FArmed = false;
    target->installEventFilter(this);
}

void TKwFileDropSource::UnlinkControl()
{
    if (FMouseWidget)
        FMouseWidget->removeEventFilter(this);
    FMouseWidget = nullptr;
    FArmed = false;
}

QByteArray BuildUriList(const QStringList &files)
{
    QByteArray list;
    for (const QString &file : files) {
        if (file.isEmpty())
            continue;
        list += QUrl::fromLocalFile(file).toEncoded();
        list += "\r\n";
    }
    return list;
}

bool TKwFileDropSource::GetData(const QString &format, QVariant &data)
{
    // Only the URI list is answered; any other format gets no data.
    if (format != MimeUriList)
        return false;
    data = BuildUriList(Files);
    return true;
}

// ---------------------------------------------------------------------------------------------
// TQSDropFileDropSource

qint32 TQSDropFileDropSource::SetData(const QString &format)
{
    bool continueDrag = true;
    // The handler may clear continueDrag to refuse the data, and the cancel code then makes
    // retrieveData return nothing.
    if (OnGetData)
        OnGetData(this, continueDrag);
    if (!continueDrag)
        return OLE_DRAGDROP_S_CANCEL;
    return TKwFileDropSource::SetData(format);
}

void TQSDropFileDropSource::AfterDrag()
{
    if (OnAfterData)
        OnAfterData(this);
}

// ---------------------------------------------------------------------------------------------
// TKwDragData

QStringList TKwDragData::formats() const
{
    // Without a source, no formats are offered.
    return FSource ? FSource->EnumFormatEtc() : QStringList();
}

bool TKwDragData::hasFormat(const QString &mimeType) const
{
    return formats().contains(mimeType);
}

QVariant TKwDragData::retrieveData(const QString &mimeType, QMetaType) const
{
    // For each request, the format is checked, SetData may cancel, and GetData then fills the
    // value. FSource is tested again after SetData, because its handler runs outside code.
    if (!FSource || !FSource->QueryGetData(mimeType))
        return {};
    try {
        if (FSource->SetData(mimeType) == OLE_DRAGDROP_S_CANCEL || !FSource)
            return {};
        QVariant data;
        if (!FSource->GetData(mimeType, data))
            return {};
        return data;
    } catch (...) {
        // Nothing may leave the drag loop: this request gets no data.
        qWarning("Drag source: a data request failed");
        return {};
    }
}

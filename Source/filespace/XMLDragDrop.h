// The drop target through which files dragged from the desktop land in the shared file space,
// and the program-wide table of clipboard formats that it and its owner use.
//
// A clipboard format is known to the program by its name ("FileName", "CF_UNICODETEXT", ...);
// on the desktop it travels under a MIME name. RegisterClipboardFormat gives the MIME name of a
// format name, the same one for the whole run. The shell's file-name format "FileName" is the
// desktop's file list (text/uri-list); the text formats are text/plain; the formats of our own
// programs travel as application/x-qt-windows-mime;value="<name>", the name Qt gives a
// registered format on Windows.
//
// The drop target registers controls as drop windows (accepting drops and watching their drag
// events), decides the drop effect from the keys held down, lets its owner choose the accepted
// formats at each drag enter, and at the drop hands the owner the first offered format as text.
#pragma once

#include <QList>
#include <QMimeData>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <functional>
#include <initializer_list>
#include <memory>
#include <vector>

class QWidget;

// A set of the values of a small enumeration: bit i for the i-th value.
template <typename E>
class TSmallSet
{
public:
    constexpr TSmallSet() = default;
    constexpr TSmallSet(std::initializer_list<E> values)
    {
        for (E v : values)
            FBits |= Bit(v);
    }
    static constexpr TSmallSet FromBits(quint32 bits)
    {
        TSmallSet s;
        s.FBits = bits;
        return s;
    }
    constexpr bool Has(E v) const { return (FBits & Bit(v)) != 0; }
    constexpr void Include(E v) { FBits |= Bit(v); }
    constexpr void Exclude(E v) { FBits &= ~Bit(v); }
    constexpr bool IsEmpty() const { return FBits == 0; }
    constexpr quint32 Bits() const { return FBits; }
    constexpr bool operator==(const TSmallSet &) const = default;

private:
    static constexpr quint32 Bit(E v) { return quint32(1) << quint32(v); }
    quint32 FBits = 0;
};

// The keys and mouse buttons held down.
struct TShiftState
{
    Qt::KeyboardModifiers Keys;
    Qt::MouseButtons Buttons;

    bool Shift() const { return Keys.testFlag(Qt::ShiftModifier); }
    bool Ctrl() const { return Keys.testFlag(Qt::ControlModifier); }
    bool Alt() const { return Keys.testFlag(Qt::AltModifier); }
    bool Left() const { return Buttons.testFlag(Qt::LeftButton); }
};

// Answers of the drag-and-drop operations (the values the drag loop of the desktop knows).
inline constexpr qint32 OLE_S_OK = 0;
inline constexpr qint32 OLE_S_FALSE = 1;
inline constexpr qint32 OLE_DRAGDROP_S_DROP = 0x00040100;
inline constexpr qint32 OLE_DRAGDROP_S_CANCEL = 0x00040101;
inline constexpr qint32 OLE_DRAGDROP_S_USEDEFAULTCURSORS = 0x00040102;
inline constexpr qint32 OLE_E_NOTIMPL = qint32(0x80004001u);

// The MIME name of a clipboard format name; the same for the whole run. Thread-safe.
QString RegisterClipboardFormat(const QString &name);

// MIME names that several units need.
inline const QString MimeUriList = QStringLiteral("text/uri-list");
inline const QString MimeText = QStringLiteral("text/plain");

enum TQSDropEffect : quint8 { adeNone, adeCopy, adeMove, adeLink, adeScroll, adeMultiDrag };
using TQSDropEffects = TSmallSet<TQSDropEffect>;
enum TQSDragType : quint8 { adtDragDrop, adtCopyClipboard, adtPasteClipboard, adtNone };
enum TQSDVAspect : quint8 { advaContent, advaTHUMBNAIL, advaICON, advaDOCPRINT };
using TQSDVAspects = TSmallSet<TQSDVAspect>;
enum TQSTymed : quint8 { atiNULL, atiHGLOBAL, atiFILE, atiISTREAM, atiISTORAGE, atiGDI, atiMFPICT, atiENHMF };

// Drop-effect bits: copy 1, move 2, link 4, scroll $80000000, and $10 (several items dragged),
// a bit of our own beside the standard ones.
inline constexpr quint32 DROPEFFECT_COPY = 1;
inline constexpr quint32 DROPEFFECT_MOVE = 2;
inline constexpr quint32 DROPEFFECT_LINK = 4;
inline constexpr quint32 DROPEFFECT_MULTIDRAG = 0x10;
inline constexpr quint32 DROPEFFECT_SCROLL = 0x80000000u;

quint32 QSDropEffectsToBits(TQSDropEffects effects);
TQSDropEffects BitsToQSDropEffects(quint32 bits);
// The desktop's drop actions as drop-effect bits, and the one action that drop-effect bits show
// (copy before move before link; none gives Qt::IgnoreAction).
quint32 QtActionsToDropEffectBits(Qt::DropActions actions);
Qt::DropAction DropEffectBitsToQtAction(quint32 bits);

// The clipboard-format table: rows 97 to 225.
inline constexpr int ClipboardFormatFirst = 97;
inline constexpr int ClipboardFormatLast = 225;
// The name and the MIME name of a row; empty outside the table.
QString ClipboardFormatName(int index);
QString ClipboardFormatId(int index);
// Fills the table and registers its formats (once; later calls do nothing).
void XMLDragDropStartup();

// A format as a drag asks for it: the MIME name, the aspects and the medium.
struct TQSFormatEtc
{
    QString cfFormat;
    TQSDVAspects Aspect;
    TQSTymed Tymed = atiNULL;
};

// One accepted format.
struct TQSClpbrdFormat
{
    QString FormatName = QStringLiteral("XMLFormat");
    TQSDVAspects Aspect{advaContent};
    TQSTymed Tymed = atiHGLOBAL;
    int IdxFmt = -1;

    // The MIME name: empty for an empty name, the id of the first table row of that name
    // (case-sensitive), else the registered format of the name.
    QString GetFormatId() const;
    TQSFormatEtc FormatEtc() const;
};
using TQSClpbrdFormats = QList<TQSClpbrdFormat>;

// Adds the format of table row index (False and nothing added outside 97..225).
bool AddFormatByIndex(TQSClpbrdFormats &formats, int index);
// The bytes of a data block up to the first #0, as text.
QString ReadHGlobalText(const QByteArray &block);

class TQSWinControlLink;

// One control registered as a drop window.
class TQSDragControl
{
public:
    explicit TQSDragControl(TQSWinControlLink *owner) : FOwner(owner) {}
    ~TQSDragControl();
    TQSDragControl(const TQSDragControl &) = delete;
    TQSDragControl &operator=(const TQSDragControl &) = delete;

    QWidget *DragControl() const { return FDragControl; }
    // Revokes the old control's registration and registers the new one.
    void SetDragControl(QWidget *control);

private:
    TQSWinControlLink *FOwner;
    QPointer<QWidget> FDragControl;
};

// The controls registered by one drop target.
class TQSDragControlLists
{
public:
    explicit TQSDragControlLists(TQSWinControlLink *owner) : FOwner(owner) {}
    TQSDragControl &Add();
    void Delete(int index);
    void Clear();
    int Count() const { return int(FItems.size()); }
    TQSDragControl &Item(int index) { return *FItems.at(size_t(index)); }

private:
    TQSWinControlLink *FOwner;
    std::vector<std::unique_ptr<TQSDragControl>> FItems;
};

// Holds the formats and controls of a drop target.
class TQSWinControlLink : public QObject
{
public:
    explicit TQSWinControlLink(QObject *owner = nullptr);
    ~TQSWinControlLink() override;

    TQSClpbrdFormats ClpbrdFormats;
    TQSDragControlLists DragControlLists{this};
    TQSDropEffects DropEffects{adeCopy, adeLink};

protected:
    friend class TQSDragControl;
    // The object watching the registered controls' drag events.
    QObject *FDropWindowFilter = nullptr;
    // Drops the formats added since the first drag enter.
    void TrimFormats();

    TQSDragType FDragType = adtDragDrop;
    int FFixedFormatCount = -1;
};

class TQSDropTargetImpl;

class TQSCustomDropTarget : public TQSWinControlLink
{
public:
    using TQSDropTargetEvent = std::function<void(QObject *Sender, QObject *Source, QObject *Target,
                                                  const TShiftState &ShiftState, const QPoint &Point,
                                                  int &Effect)>;

    explicit TQSCustomDropTarget(QObject *owner = nullptr);
    ~TQSCustomDropTarget() override;

    int IdxFmtDefaut = 0;
    bool ShowImage() const { return FShowImage; }
    // No drag of this program carries a drag image: the value is only kept.
    void SetShowImage(bool value) { FShowImage = value; }
    TQSDropTargetEvent OnGetDropEffect;

    // The item of ClpbrdFormats matching a format, as its table row; -1 when none.
    int FindFormatIndex(const TQSFormatEtc &formatetc) const;

    // The effect to show for the keys held and the effects offered (drop-effect bits).
    virtual quint32 GetDropEffect(const TShiftState &shift, const QPoint &pt, quint32 offered);

    // Drag operations, called by the registered controls' drag events (pt in screen
    // coordinates).
    virtual qint32 DragEnter(const QMimeData *dataObj, const TShiftState &shift, const QPoint &pt,
                             TQSDropEffects &effects);
    virtual qint32 DragOver(const TShiftState &shift, const QPoint &pt, TQSDropEffects &effects);
    virtual qint32 DragLeave() = 0;
    virtual qint32 Drop(const QMimeData *dataObj, const TShiftState &shift, const QPoint &pt,
                        TQSDropEffects &effects) = 0;

protected:
    friend class TQSDropTargetImpl;
    // Whether the data offers the format (local files only for the file list).
    static bool Offers(const QMimeData *data, const TQSFormatEtc &formatetc);
    // The control under the screen point, inside the control whose event is handled.
    QWidget *ControlAt(const QPoint &pt) const;
    void ReleaseDataObject() { FDataObject = nullptr; }

    bool FAccepted = false;
    QPointer<QWidget> FCurrentTarget;
    QPointer<QWidget> FEventControl;
    // The data of the drag in progress (guarded: a drag may end without a leave or a drop).
    QPointer<QMimeData> FDataObject;
    bool FShowImage = true;
    TQSDropTargetImpl *FImpl = nullptr;
};

class TQSDropTarget : public TQSCustomDropTarget
{
public:
    using TOnSetFormatAccept =
        std::function<void(QObject *Sender, QObject *Source, QObject *Target, TQSDragType DragMode,
                           const TShiftState &Shift, bool &AcceptDrag, TQSClpbrdFormats &aClpbrdFmat)>;
    using TOnQSDragEnterEvent =
        std::function<qint32(QObject *Sender, QObject *Target, QObject *Source, const QMimeData *dataObj,
                             const TShiftState &Shift, const QPoint &pt, TQSDropEffects &Effects,
                             TQSClpbrdFormats &aClpbrdFmat)>;
    using TOnQSDragOverEvent =
        std::function<qint32(QObject *Sender, QObject *Target, QObject *Source, const TShiftState &Shift,
                             const QPoint &pt, TQSDropEffects &Effects, const TQSFormatEtc &formatetc,
                             int IDXFmt)>;
    using TOnQSDragLeaveEvent = std::function<qint32(QObject *Sender, QObject *Target)>;
    using TOnQSDropEvent = std::function<qint32(const QMimeData *dataObj, const TShiftState &Shift,
                                                const QPoint &pt, TQSDropEffects &Effects)>;
    using TOnDropXML =
        std::function<void(QObject *Sender, QObject *Target, QObject *Source, const TQSFormatEtc &formatetc,
                           QString &aXMLString, int IDXFmt, const TQSDropEffects &Effects)>;

    explicit TQSDropTarget(QObject *owner = nullptr) : TQSCustomDropTarget(owner) {}

    TOnSetFormatAccept OnSetFormatAccept;
    TOnQSDragEnterEvent OnDragEnter;
    TOnQSDragOverEvent OnDragOver;
    TOnQSDragLeaveEvent OnDragLeave;
    TOnQSDropEvent OnDrop;
    TOnDropXML OnDropXML;

    qint32 DragEnter(const QMimeData *dataObj, const TShiftState &shift, const QPoint &pt,
                     TQSDropEffects &effects) override;
    qint32 DragOver(const TShiftState &shift, const QPoint &pt, TQSDropEffects &effects) override;
    qint32 DragLeave() override;
    qint32 Drop(const QMimeData *dataObj, const TShiftState &shift, const QPoint &pt,
                TQSDropEffects &effects) override;

private:
    // The owner refused the drag at its enter: nothing of it is used until the next enter.
    bool FRefused = false;
};

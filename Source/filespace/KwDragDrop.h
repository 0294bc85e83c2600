// A control as the source of a drag of files to the desktop.
//
// The drag source is bound to one control and watches its mouse: a left press arms it, and the
// first move beyond the desktop's drag distance starts the drag (QDrag), offering the files as
// the desktop's file list (text/uri-list of file:// URLs). The drop target's requests for the
// data come back through the source's operations; TQSDropFileDropSource tells its owner of each
// request first (OnGetData), so that the owner can make the file exist locally only once the
// user has really dropped it.
#pragma once

#include "XMLDragDrop.h"

#include <QMimeData>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QStringList>
#include <QVariant>
#include <functional>

class QDrag;
class QWidget;

enum TDropEffect : quint8 { deNone, deCopy, deMove, deLink, deScroll };
using TDropEffects = TSmallSet<TDropEffect>;
enum TDropResult : quint8 { drDrop, drCancel, drOutOfMemory, drUnSpec };
enum TDVAspect : quint8 { dvaContent, dvaTHUMBNAIL, dvaICON, dvaDOCPRINT };
using TDVAspects = TSmallSet<TDVAspect>;
enum TTymed : quint8 { tiNULL, tiHGLOBAL, tiFILE, tiISTREAM, tiISTORAGE, tiGDI, tiMFPICT, tiENHMF };
enum TDragMode : quint8 { dmManual, dmAutomatic };

// Effects as the desktop's drop actions and back (deNone adds nothing, the empty action set
// gives the empty set; the desktop has no scroll action).
Qt::DropActions DropEffectsToQt(TDropEffects effects);
TDropEffects QtToDropEffects(Qt::DropActions actions);

// One clipboard format offered by a drag source.
struct TClpbrdFormat
{
    TDVAspects Aspect;
    QString FormatName;
    TTymed Tymed = tiNULL;

    // The MIME name of FormatName: empty for no name; the standard and shell format names
    // (compared upper-cased) give their desktop formats; any other name is registered as
    // written.
    QString GetFormatId() const;
};
using TClpbrdFormats = QList<TClpbrdFormat>;

// Registers the shell's format names (once; later calls do nothing).
void KwDragDropStartup();

// A component bound to one control.
class TWinControlLink : public QObject
{
public:
    explicit TWinControlLink(QObject *owner = nullptr);
    ~TWinControlLink() override;

    TClpbrdFormats ClpbrdFormats;
    TDropEffects DropEffects{deNone};

    QWidget *DragControl() const { return FDragControl; }
    // Binds the control (nil releases it). One control has at most one drag source per owner:
    // another source of the same owner bound to it releases it.
    void SetDragControl(QWidget *control);

protected:
    virtual void LinkControl() = 0;
    virtual void UnlinkControl() = 0;
    // Releases the control without calling the hooks (destructors).
    void ForgetControl();

    QPointer<QWidget> FDragControl;
    QMetaObject::Connection FDestroyedLink;
};

class TKwCustomDropSource : public TWinControlLink
{
public:
    using TOnStartDragEvent = std::function<void(const TShiftState &Shift, bool &BeginDrag)>;
    using TOnDragDropEvent = std::function<void(const TDropEffects &Effects, const TDropResult &DragRes)>;
    using TOnGiveFeedbackEvent = std::function<qint32(TDropEffects Effects)>;
    using TOnSetDataEvent = std::function<qint32(const QString &format)>;

    explicit TKwCustomDropSource(QObject *owner = nullptr) : TWinControlLink(owner) {}

    TDragMode DragMode = dmManual;
    TOnDragDropEvent OnDragDrop;
    TOnGiveFeedbackEvent OnGiveFeedback;
    TOnSetDataEvent OnSetData;
    TOnStartDragEvent OnStartDrag;

    // The effect shown by the drop target changed.
    virtual qint32 GiveFeedback(TDropEffects effects);
    // The data of an offered format; False when the source has none.
    virtual bool GetData(const QString &format, QVariant &data);
    // Whether the source offers the format.
    virtual bool QueryGetData(const QString &format) const;
    // The drop target asks for the data of an offered format; it is served unless the answer
    // is OLE_DRAGDROP_S_CANCEL.
    virtual qint32 SetData(const QString &format);
    // The offered formats, in order.
    virtual QStringList EnumFormatEtc() const;

    // Runs one drag: the result, and the effects performed.
    virtual TDropResult Execute(TDropEffects &performed);

    // Where the press that armed the source was, in the coordinates of the widget that takes
    // the control's mouse (a scroll area's viewport): the drag is of what lay there.
    QPoint PressPos() const { return FPressLocal; }
    // A drag of this source runs.
    bool InDrag() const { return FInDrag; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    // Called after each drag (nothing here).
    virtual void AfterDrag() {}

    // The widget whose mouse events arrive: the viewport of a scroll area, else the control.
    QPointer<QWidget> FMouseWidget;
    bool FArmed = false;
    TShiftState FPressShift;
    QPoint FPressPos;
    QPoint FPressLocal;
    bool FInDrag = false;
    // The last drag run. Its data outlives the drag's loop: under X11 the drop target asks
    // for the data only after the drop, and the window system frees the drag once the target
    // is done with it. The next drag frees it first, so that no late request of the target
    // is answered with the next drag's files.
    QPointer<QDrag> FLastDrag;
};

// The drag source of a list of local files.
class TKwFileDropSource : public TKwCustomDropSource
{
public:
    explicit TKwFileDropSource(QObject *owner = nullptr);
    ~TKwFileDropSource() override;

    // The full local paths offered.
    QStringList Files;

    bool GetData(const QString &format, QVariant &data) override;

protected:
    void LinkControl() override;
    void UnlinkControl() override;
};

// The file list as the desktop carries it: one file:// URL per line, each ending in CR LF.
QByteArray BuildUriList(const QStringList &files);

class TQSDropFileDropSource : public TKwFileDropSource
{
public:
    using TGetDataEvent = std::function<void(QObject *Sender, bool &Continue)>;
    using TAfterDataEvent = std::function<void(QObject *Sender)>;

    explicit TQSDropFileDropSource(QObject *owner = nullptr) : TKwFileDropSource(owner) {}

    // At each request of the drop target for the files' data, before it is served.
    TGetDataEvent OnGetData;
    // After each drag.
    TAfterDataEvent OnAfterData;

    qint32 SetData(const QString &format) override;

protected:
    void AfterDrag() override;
};

// The data of one drag: the source's formats, each request passed to the source.
class TKwDragData : public QMimeData
{
public:
    explicit TKwDragData(TKwCustomDropSource *source) : FSource(source) {}

    QStringList formats() const override;
    bool hasFormat(const QString &mimeType) const override;

protected:
    QVariant retrieveData(const QString &mimeType, QMetaType type) const override;

private:
    QPointer<TKwCustomDropSource> FSource;
};

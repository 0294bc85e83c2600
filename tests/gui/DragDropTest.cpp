// Dragging files out of a control and dropping data onto registered controls: the drag data
// and its requests, the start of a drag from the mouse, the drop effects, the accepted formats
// and the text handed to the owner, and the clipboard-format table.
#include "KwDragDrop.h"
#include "XMLDragDrop.h"

#include <QApplication>
#include <QDragEnterEvent>
#include <QDragLeaveEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QSet>
#include <QTreeView>
#include <QUrl>
#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>

namespace {

// ---------------------------------------------------------------------------------------------
// Drag source

TEST(FileDragSource, DragDataIsTheFileListAsLocalUrls)
{
    // The two paths contain a space and a '#' to show the encoding in the URI list: the space
    // becomes %20 and '#' becomes %23. Each URL is followed by CRLF.
    TQSDropFileDropSource source;
    source.Files = {QStringLiteral("/tmp/a b.txt"), QStringLiteral("/tmp/dir/c#1.pdf")};
    // The data object reads source.Files at each request and holds no copy of it. That is why
    // clearing Files below empties the later answers.
    TKwDragData data(&source);

    EXPECT_EQ(data.formats(), QStringList{QStringLiteral("text/uri-list")});
    EXPECT_TRUE(data.hasUrls());
    EXPECT_EQ(data.data(QStringLiteral("text/uri-list")),
              QByteArray("file:///tmp/a%20b.txt\r\nfile:///tmp/dir/c%231.pdf\r\n"));
    const QList<QUrl> urls = data.urls();
    ASSERT_EQ(urls.size(), 2);
    EXPECT_EQ(urls[0].toLocalFile(), QStringLiteral("/tmp/a b.txt"));
    EXPECT_EQ(urls[1].toLocalFile(), QStringLiteral("/tmp/dir/c#1.pdf"));
    // Only the file list is served.
    EXPECT_TRUE(data.data(QStringLiteral("text/html")).isEmpty());

    source.Files.clear();
    EXPECT_TRUE(data.data(QStringLiteral("text/uri-list")).isEmpty());
    EXPECT_TRUE(data.urls().isEmpty());
}

// OnGetData is called with the source as sender before each text/uri-list request. Setting
// Continue to false withholds the list for that request only. answers.value(asked, true) gives
// true once a row's answers run out.
TEST(FileDragSource, EveryDataRequestAsksTheOwnerFirst)
{
    // The owner's answers to successive requests, and whether each request got the list.
    struct Case
    {
        const char *name;
        QList<bool> answers;
        QList<bool> served;
    };
    const Case cases[] = {
        {"all go on", {true, true, true}, {true, true, true}},
        {"one refusal refuses that request only", {true, false, true}, {true, false, true}},
        {"refused at first", {false, false}, {false, false}},
    };
    for (const Case &c : cases) {
        TQSDropFileDropSource source;
        source.Files = {QStringLiteral("/tmp/x.doc")};
        int asked = 0;
        QObject *sender = nullptr;
        source.OnGetData = [&](QObject *s, bool &Continue) {
            sender = s;
            Continue = c.answers.value(asked, true);
            ++asked;
        };
        TKwDragData data(&source);
        for (qsizetype i = 0; i < c.served.size(); ++i) {
            const QByteArray list = data.data(QStringLiteral("text/uri-list"));
            EXPECT_EQ(!list.isEmpty(), c.served[i]) << c.name << " request " << i;
        }
        EXPECT_EQ(asked, c.served.size()) << c.name;
        EXPECT_EQ(sender, &source) << c.name;
        // A format the source does not offer asks nothing.
        data.data(QStringLiteral("text/html"));
        EXPECT_EQ(asked, c.served.size()) << c.name;
    }
}

// An exception thrown by OnGetData must not escape data(): the request just gets empty data. Once
// the source is deleted, the data object offers no formats at all.
TEST(FileDragSource, AFailingOwnerOrAGoneSourceGivesNoData)
{
    auto *source = new TQSDropFileDropSource;
    source->Files = {QStringLiteral("/tmp/x.doc")};
    source->OnGetData = [](QObject *, bool &) { throw std::runtime_error("download failed"); };
    TKwDragData data(source);
    EXPECT_TRUE(data.data(QStringLiteral("text/uri-list")).isEmpty());
    delete source;
    EXPECT_TRUE(data.formats().isEmpty());
    EXPECT_TRUE(data.data(QStringLiteral("text/uri-list")).isEmpty());
}

// Standard names are matched without regard to case (cf_hdrop, cf_shellurl). Both text names map
// to text/plain, and CF_HDROP and CF_FILENAMEW map to text/uri-list. Other names are wrapped as
// application/x-qt-windows-mime;value="…" in their own spelling, and an empty name gives an empty
// id.
TEST(FileDragSource, FormatNamesAndOfferedFormats)
{
    struct Case
    {
        const char *name;
        QString mime;
    };
    const Case cases[] = {
        {"", QString()},
        {"cf_hdrop", QStringLiteral("text/uri-list")},
        {"CF_UNICODETEXT", QStringLiteral("text/plain")},
        {"CF_TEXT", QStringLiteral("text/plain")},
        {"CF_FILENAMEW", QStringLiteral("text/uri-list")},
        {"CF_PREFERREDDROPEFFECT", QStringLiteral("application/x-qt-windows-mime;value=\"Preferred DropEffect\"")},
        {"cf_shellurl", QStringLiteral("application/x-qt-windows-mime;value=\"UniformResourceLocator\"")},
        {"CF_DIB", QStringLiteral("application/x-qt-windows-mime;value=\"CF_DIB\"")},
        {"My Format", QStringLiteral("application/x-qt-windows-mime;value=\"My Format\"")},
    };
    for (const Case &c : cases) {
        TClpbrdFormat format;
        format.FormatName = QString::fromLatin1(c.name);
        EXPECT_EQ(format.GetFormatId(), c.mime) << c.name;
    }

    // A default TKwFileDropSource has one format, CF_HDROP with content aspect and HGLOBAL medium.
    // It also has no drop effect but deNone and a manual drag mode.
    TKwFileDropSource source;
    ASSERT_EQ(source.ClpbrdFormats.size(), 1);
    EXPECT_EQ(source.ClpbrdFormats[0].FormatName, QStringLiteral("CF_HDROP"));
    EXPECT_TRUE(source.ClpbrdFormats[0].Aspect == TDVAspects{dvaContent});
    EXPECT_EQ(source.ClpbrdFormats[0].Tymed, tiHGLOBAL);
    EXPECT_EQ(source.EnumFormatEtc(), QStringList{QStringLiteral("text/uri-list")});
    EXPECT_TRUE(source.QueryGetData(QStringLiteral("text/uri-list")));
    EXPECT_FALSE(source.QueryGetData(QStringLiteral("text/plain")));
    EXPECT_TRUE(source.DropEffects == TDropEffects{deNone});
    EXPECT_EQ(source.DragMode, dmManual);

    // deNone adds no Qt action, and IgnoreAction converts back to an empty effect set.
    EXPECT_EQ(DropEffectsToQt(TDropEffects{deNone, deCopy, deMove}), Qt::CopyAction | Qt::MoveAction);
    EXPECT_EQ(DropEffectsToQt(TDropEffects{deNone}), Qt::DropActions());
    EXPECT_TRUE(QtToDropEffects(Qt::LinkAction) == TDropEffects{deLink});
    EXPECT_TRUE(QtToDropEffects(Qt::IgnoreAction).IsEmpty());
}

// A control that records the mouse events reaching it.
class TRecordingWidget : public QWidget
{
public:
    // Appends "press", "move" and "release" to a log it shares with the source. The order of the
    // entries shows whether the source handled an event before the control received it.
    explicit TRecordingWidget(QStringList &log, QWidget *parent = nullptr) : QWidget(parent), FLog(log) {}

protected:
    void mousePressEvent(QMouseEvent *) override { FLog << QStringLiteral("press"); }
    void mouseMoveEvent(QMouseEvent *) override { FLog << QStringLiteral("move"); }
    void mouseReleaseEvent(QMouseEvent *) override { FLog << QStringLiteral("release"); }

private:
    QStringList &FLog;
};

// The drag loop needs a real desktop: here the drag itself only records that it ran.
class TRecordingSource : public TQSDropFileDropSource
{
public:
    // Execute is overridden, so no real drag loop runs. Begin is the answer OnStartDrag gives;
    // ExecEffects and ExecResult are what Execute reports; StartShift, Performed and Result keep
    // what the hooks received.
    TRecordingSource(QStringList &log, QObject *owner) : TQSDropFileDropSource(owner), FLog(log)
    {
        OnStartDrag = [this](const TShiftState &shift, bool &BeginDrag) {
            FLog << QStringLiteral("start");
            StartShift = shift;
            BeginDrag = Begin;
        };
        OnDragDrop = [this](const TDropEffects &effects, const TDropResult &result) {
            FLog << QStringLiteral("dragdrop");
            Performed = effects;
            Result = result;
        };
        OnAfterData = [this](QObject *) { FLog << QStringLiteral("after"); };
    }

    TDropResult Execute(TDropEffects &performed) override
    {
        FLog << QStringLiteral("execute");
        performed = ExecEffects;
        return ExecResult;
    }

    bool Begin = true;
    TDropEffects ExecEffects{deCopy};
    TDropResult ExecResult = drDrop;
    TShiftState StartShift;
    TDropEffects Performed;
    TDropResult Result = drUnSpec;

private:
    QStringList &FLog;
};

// One mouse event: its type, its x inside the control (y is always 5) and the keys held.
struct TMouseStep
{
    QEvent::Type type;
    int x;
    Qt::KeyboardModifiers keys = Qt::NoModifier;
};

void SendMouse(QWidget *target, const TMouseStep &step)
{
    const QPointF local(step.x, 5);
    const QPointF global = target->mapToGlobal(local);
    // Press and release carry the left button as the event's button, and a move carries none. Left
    // stays held for every type except a release. So in a move after a release the left button
    // still reads as held, and any disarming must come from the release itself.
    const Qt::MouseButton button = step.type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
    const Qt::MouseButtons buttons = step.type == QEvent::MouseButtonRelease ? Qt::NoButton : Qt::LeftButton;
    QMouseEvent event(step.type, local, global, button, buttons, step.keys);
    QApplication::sendEvent(target, &event);
}

// d is the platform's start-drag distance. A press at 10 followed by a move to 10+d starts a drag,
// while 10+d−1 does not. The dragged sequence shows that the source handles the move, from start
// to after, before the control logs "move".
TEST(FileDragSource, MouseStartsTheDragBeyondTheDragDistance)
{
    const int d = QApplication::startDragDistance();
    const auto P = QEvent::MouseButtonPress;
    const auto M = QEvent::MouseMove;
    const auto R = QEvent::MouseButtonRelease;
    struct Case
    {
        const char *name;
        TDragMode mode;
        bool begin;
        QList<TMouseStep> steps;
        QStringList expected;
    };
    const QStringList dragged = {"press", "start", "execute", "dragdrop", "after", "move"};
    const Case cases[] = {
        {"a move beyond the distance drags, then the move reaches the control", dmAutomatic, true,
         {{P, 10}, {M, 10 + d}}, dragged},
        {"a shorter move does not drag", dmAutomatic, true, {{P, 10}, {M, 10 + d - 1}}, {"press", "move"}},
        {"the shorter move keeps the press armed", dmAutomatic, true, {{P, 10}, {M, 11}, {M, 10 + d}},
         {"press", "move", "start", "execute", "dragdrop", "after", "move"}},
        {"a manual source never arms", dmManual, true, {{P, 10}, {M, 10 + 5 * d}}, {"press", "move"}},
        {"a release disarms", dmAutomatic, true, {{P, 10}, {R, 10}, {M, 10 + 5 * d}}, {"press", "release", "move"}},
        {"a refused start drags nothing", dmAutomatic, false, {{P, 10}, {M, 10 + d}}, {"press", "start", "move"}},
        {"one drag per press", dmAutomatic, true, {{P, 10}, {M, 10 + d}, {M, 10 + 3 * d}},
         dragged + QStringList{"move"}},
        {"a move with no press drags nothing", dmAutomatic, true, {{M, 10}, {M, 10 + 5 * d}}, {"move", "move"}},
    };
    for (const Case &c : cases) {
        QStringList log;
        QWidget owner;
        TRecordingWidget control(log, &owner);
        control.resize(200, 20);
        TRecordingSource source(log, &owner);
        source.DragMode = c.mode;
        source.Begin = c.begin;
        source.SetDragControl(&control);
        for (const TMouseStep &step : c.steps)
            SendMouse(&control, step);
        EXPECT_EQ(log, c.expected) << c.name;
    }
}

// The modifiers held at the press (Ctrl) are reported at the start even though the move that
// crosses the distance carries none. The cancel result and empty effects that Execute returns
// reach OnDragDrop unchanged.
TEST(FileDragSource, DragEventsCarryThePressKeysAndTheDragResult)
{
    const int d = QApplication::startDragDistance();
    QStringList log;
    QWidget owner;
    TRecordingWidget control(log, &owner);
    TRecordingSource source(log, &owner);
    source.DragMode = dmAutomatic;
    source.ExecEffects = TDropEffects{};
    source.ExecResult = drCancel;
    source.SetDragControl(&control);
    SendMouse(&control, {QEvent::MouseButtonPress, 10, Qt::ControlModifier});
    SendMouse(&control, {QEvent::MouseMove, 10 + d});
    EXPECT_TRUE(source.StartShift.Ctrl());
    EXPECT_FALSE(source.StartShift.Shift());
    EXPECT_TRUE(source.StartShift.Left());
    EXPECT_EQ(source.Result, drCancel);
    EXPECT_TRUE(source.Performed.IsEmpty());
}

TEST(FileDragSource, BindingToControls)
{
    const int d = QApplication::startDragDistance();
    QStringList log;
    QWidget owner;
    QWidget otherOwner;
    auto *control = new TRecordingWidget(log, &owner);
    TRecordingSource first(log, &owner);
    TRecordingSource second(log, &owner);
    TRecordingSource foreign(log, &otherOwner);
    for (TRecordingSource *s : {&first, &second, &foreign})
        s->DragMode = dmAutomatic;

    // One source per owner and control: binding the second releases the first.
    first.SetDragControl(control);
    foreign.SetDragControl(control);
    second.SetDragControl(control);
    EXPECT_EQ(first.DragControl(), nullptr);
    EXPECT_EQ(second.DragControl(), control);
    EXPECT_EQ(foreign.DragControl(), control);
    SendMouse(control, {QEvent::MouseButtonPress, 10});
    SendMouse(control, {QEvent::MouseMove, 10 + d});
    EXPECT_EQ(log.count(QStringLiteral("start")), 2); // the second and the foreign source

    // Released: no reaction.
    second.SetDragControl(nullptr);
    foreign.SetDragControl(nullptr);
    log.clear();
    SendMouse(control, {QEvent::MouseButtonPress, 10});
    SendMouse(control, {QEvent::MouseMove, 10 + d});
    EXPECT_EQ(log, (QStringList{"press", "move"}));

    // A control that goes is forgotten.
    second.SetDragControl(control);
    // Deleting the control resets the bound source's DragControl to nullptr.
    delete control;
    EXPECT_EQ(second.DragControl(), nullptr);
    second.SetDragControl(nullptr);

    // A scroll area is watched through its viewport.
    QTreeView tree(&owner);
    log.clear();
    // A QTreeView receives its mouse events on its viewport. The drag starts from events sent
    // there, and the tree logs nothing because it is not a recording widget.
    second.SetDragControl(&tree);
    SendMouse(tree.viewport(), {QEvent::MouseButtonPress, 10});
    SendMouse(tree.viewport(), {QEvent::MouseMove, 10 + d});
    EXPECT_EQ(log, (QStringList{"start", "execute", "dragdrop", "after"}));
}

// ---------------------------------------------------------------------------------------------
// Clipboard-format table

TEST(ClipboardFormats, TableRowsAndFormatIds)
{
    // Called before any table lookup below.
    XMLDragDropStartup();
    struct Row
    {
        int index;
        const char *name;
        QString id;
    };
    // The rows cover the three text formats below 100, the program's XML format at 100 and
    // FileName at 165 as a URI list. Indexes 96 and 226 fall outside the table and give an empty
    // name and id.
    const Row rows[] = {
        {97, "CF_OEMTEXT", QStringLiteral("text/plain")},
        {98, "CF_UNICODETEXT", QStringLiteral("text/plain")},
        {99, "CF_TEXT", QStringLiteral("text/plain")},
        {100, "XMLFormat", QStringLiteral("application/x-qt-windows-mime;value=\"XMLFormat\"")},
        {110, "Rich Text Format", QStringLiteral("text/rtf")},
        {163, "Csv", QStringLiteral("text/csv")},
        {164, "HTML Format", QStringLiteral("text/html")},
        {165, "FileName", QStringLiteral("text/uri-list")},
        {96, "", QString()},
        {226, "", QString()},
    };
    for (const Row &r : rows) {
        EXPECT_EQ(ClipboardFormatName(r.index), QString::fromLatin1(r.name)) << r.index;
        EXPECT_EQ(ClipboardFormatId(r.index), r.id) << r.index;
    }
    // The rows of other programs' formats only occupy their indexes: distinct names and ids.
    QSet<QString> names;
    QSet<QString> ids;
    // Counts the distinct names over the whole range and the distinct ids from 100 up. The three
    // text rows below 100 are left out of the id set because they all share text/plain.
    for (int i = ClipboardFormatFirst; i <= ClipboardFormatLast; ++i) {
        names.insert(ClipboardFormatName(i));
        if (i >= 100)
            ids.insert(ClipboardFormatId(i));
    }
    EXPECT_EQ(names.size(), 129);
    EXPECT_EQ(ids.size(), 126);

    struct Name
    {
        const char *name;
        QString id;
    };
    // The table lookup is case sensitive: "filename" does not match the FileName row, so it is
    // wrapped as a name of its own.
    const Name names2[] = {
        {"CF_UNICODETEXT", QStringLiteral("text/plain")},
        {"", QString()},
        {"FileName", QStringLiteral("text/uri-list")},
        {"filename", QStringLiteral("application/x-qt-windows-mime;value=\"filename\"")}, // case-sensitive
        {"Other", QStringLiteral("application/x-qt-windows-mime;value=\"Other\"")},
    };
    for (const Name &n : names2) {
        TQSClpbrdFormat item;
        item.FormatName = QString::fromLatin1(n.name);
        EXPECT_EQ(item.GetFormatId(), n.id) << n.name;
    }
    // Registering the same name twice must give the same value.
    EXPECT_EQ(RegisterClipboardFormat(QStringLiteral("Other")), RegisterClipboardFormat(QStringLiteral("Other")));
}

TEST(ClipboardFormats, AddFindAndReadText)
{
    TQSClpbrdFormats formats;
    // Indexes outside the table are refused and leave the list untouched.
    EXPECT_FALSE(AddFormatByIndex(formats, 96));
    EXPECT_FALSE(AddFormatByIndex(formats, 226));
    EXPECT_TRUE(formats.isEmpty());
    ASSERT_TRUE(AddFormatByIndex(formats, 165));
    ASSERT_EQ(formats.size(), 1);
    EXPECT_EQ(formats[0].FormatName, QStringLiteral("FileName"));
    EXPECT_EQ(formats[0].IdxFmt, 165);
    EXPECT_TRUE(formats[0].Aspect == TQSDVAspects{advaContent});
    EXPECT_EQ(formats[0].Tymed, atiHGLOBAL);
    // A default-built item names XMLFormat but has no table index (−1).
    const TQSClpbrdFormat fresh;
    EXPECT_EQ(fresh.FormatName, QStringLiteral("XMLFormat"));
    EXPECT_EQ(fresh.IdxFmt, -1);

    // FindFormatIndex needs the id, the aspect set and the medium to match exactly, and gives the
    // matching item's IdxFmt or −1. An item whose name is in no row has IdxFmt −1, so even its own
    // FormatEtc gives −1.
    TQSDropTarget target;
    target.ClpbrdFormats = formats;
    TQSClpbrdFormat unknown;
    unknown.FormatName = QStringLiteral("NotInTheTable");
    target.ClpbrdFormats.append(unknown);
    struct Case
    {
        const char *name;
        TQSFormatEtc formatetc;
        int expected;
    };
    const Case cases[] = {
        {"the file name", {QStringLiteral("text/uri-list"), {advaContent}, atiHGLOBAL}, 165},
        {"another medium", {QStringLiteral("text/uri-list"), {advaContent}, atiISTREAM}, -1},
        {"another aspect", {QStringLiteral("text/uri-list"), {advaContent, advaICON}, atiHGLOBAL}, -1},
        {"a name in no row", unknown.FormatEtc(), -1},
        {"no item", {QStringLiteral("text/html"), {advaContent}, atiHGLOBAL}, -1},
    };
    for (const Case &c : cases)
        EXPECT_EQ(target.FindFormatIndex(c.formatetc), c.expected) << c.name;

    // Reading stops at the first NUL, and the bytes after it are dropped. Without a NUL the whole
    // buffer is read, and an empty buffer gives an empty string.
    EXPECT_EQ(ReadHGlobalText(QByteArray("C:\\A\\B.PDF\0junk", 15)), QStringLiteral("C:\\A\\B.PDF"));
    EXPECT_EQ(ReadHGlobalText(QByteArray("no end")), QStringLiteral("no end"));
    EXPECT_EQ(ReadHGlobalText(QByteArray()), QString());
}

// ---------------------------------------------------------------------------------------------
// Drop target

TEST(DropTarget, EffectFromKeysAndAllowedEffects)
{
    // The result must be both allowed and offered. With no keys, copy is preferred, then move,
    // then link. Ctrl gives link when it is allowed and copy otherwise; Shift gives move when it
    // is allowed and copy otherwise; Ctrl+Shift and Alt give copy. MULTIDRAG passes through only
    // with no keys, and with it set Shift does not give move.
    const quint32 C = DROPEFFECT_COPY, M = DROPEFFECT_MOVE, L = DROPEFFECT_LINK, X = DROPEFFECT_MULTIDRAG;
    const auto Ctrl = Qt::ControlModifier;
    const auto Shift = Qt::ShiftModifier;
    struct Case
    {
        TQSDropEffects allowed;
        quint32 offered;
        Qt::KeyboardModifiers keys;
        quint32 expected;
    };
    const Case cases[] = {
        {{adeCopy, adeLink}, C | M | L, {}, C},
        {{adeCopy, adeLink}, C | M | L, Ctrl, L},
        {{adeCopy, adeLink}, C | M | L, Shift, C},
        {{adeCopy, adeLink}, C | M | L, Qt::AltModifier, C},
        {{adeCopy, adeMove}, C | M | L, Shift, M},
        {{adeCopy, adeMove}, C | M | L, Ctrl, C},
        {{adeCopy, adeMove, adeLink}, C | M | L, Ctrl | Shift, C},
        {{adeMove, adeLink}, C | M | L, {}, M},
        {{adeLink}, C | M | L, {}, L},
        {{adeCopy}, M | L, {}, 0},
        {{adeCopy, adeLink}, 0, {}, 0},
        {{adeCopy, adeMultiDrag}, C | X, {}, C | X},
        {{adeCopy, adeMultiDrag}, C | X, Ctrl, C},
        {{adeCopy, adeMove, adeMultiDrag}, C | M | X, Shift, C}, // several items: no move by Shift
        {{adeCopy}, C | X, {}, C},
    };
    for (const Case &c : cases) {
        TQSDropTarget target;
        target.DropEffects = c.allowed;
        EXPECT_EQ(target.GetDropEffect(TShiftState{c.keys, Qt::LeftButton}, QPoint(), c.offered), c.expected)
            << "allowed " << c.allowed.Bits() << " offered " << c.offered << " keys " << int(c.keys);
    }

    // On a default target offered copy, move and link, the handler sees COPY|LINK. The value it
    // writes back (MOVE) is what GetDropEffect returns.
    TQSDropTarget target;
    int seen = -1;
    target.OnGetDropEffect = [&](QObject *Sender, QObject *, QObject *, const TShiftState &, const QPoint &,
                                 int &Effect) {
        EXPECT_EQ(Sender, &target);
        seen = Effect;
        Effect = int(DROPEFFECT_MOVE);
    };
    EXPECT_EQ(target.GetDropEffect(TShiftState{}, QPoint(), C | M | L), M);
    EXPECT_EQ(seen, int(C | L));
}

// A panel registered with a drop target that behaves as the explorer's: the file name is the
// only accepted format, chosen afresh at each drag enter and drag over.
struct TDropFixture
{
    // The label covers the right half of the panel, so the default drag position (150, 50) lands
    // on the label and not on the panel itself.
    QWidget panel;
    QLabel *label = nullptr;
    std::unique_ptr<TQSDropTarget> target; // goes before the panel
    QStringList log;
    QString text;
    int idxFmt = 0;
    QObject *dropTarget = nullptr;
    bool acceptDrag = true;
    qint32 overAnswer = OLE_S_OK;

    TDropFixture()
    {
        panel.resize(200, 100);
        label = new QLabel(QStringLiteral("files"), &panel);
        label->setGeometry(100, 0, 100, 100);
        panel.show();
        target = std::make_unique<TQSDropTarget>();
        target->SetShowImage(false);
        // Registers the panel through a new DragControlLists item. That is what makes the target
        // receive the panel's drag events.
        target->DragControlLists.Add().SetDragControl(&panel);
        // Replaces the list with FileName (165) alone every time it is called. acceptDrag decides
        // whether the drag is taken at all.
        target->OnSetFormatAccept = [this](QObject *, QObject *, QObject *, TQSDragType, const TShiftState &,
                                           bool &AcceptDrag, TQSClpbrdFormats &formats) {
            log << QStringLiteral("formats");
            AcceptDrag = acceptDrag;
            formats.clear();
            AddFormatByIndex(formats, 165);
        };
        target->OnDragEnter = [this](QObject *, QObject *, QObject *Source, const QMimeData *,
                                     const TShiftState &, const QPoint &, TQSDropEffects &,
                                     TQSClpbrdFormats &) -> qint32 {
            log << QStringLiteral("enter");
            // These drags are built from a bare QMimeData with no drag source in the program, so
            // Source is null.
            EXPECT_EQ(Source, nullptr);
            return OLE_S_OK;
        };
        target->OnDragOver = [this](QObject *, QObject *, QObject *, const TShiftState &, const QPoint &,
                                    TQSDropEffects &, const TQSFormatEtc &, int IDXFmt) -> qint32 {
            log << QStringLiteral("over %1").arg(IDXFmt);
            // overAnswer lets a test change what the over handler returns between calls.
            return overAnswer;
        };
        target->OnDrop = [this](const QMimeData *, const TShiftState &, const QPoint &, TQSDropEffects &) -> qint32 {
            log << QStringLiteral("drop");
            return OLE_S_OK;
        };
        // Records the text handed over, its table index and the control the drop is aimed at.
        target->OnDropXML = [this](QObject *, QObject *Target, QObject *, const TQSFormatEtc &, QString &aXMLString,
                                   int IDXFmt, const TQSDropEffects &) {
            log << QStringLiteral("xml");
            text = aXMLString;
            idxFmt = IDXFmt;
            dropTarget = Target;
        };
    }

    // Sends one drag event to the panel: whether it was accepted, and the action set.
    template <typename TEvent>
    std::pair<bool, Qt::DropAction> Send(QEvent::Type type, const QMimeData &data, Qt::KeyboardModifiers keys,
                                         QPoint pos = QPoint(150, 50))
    {
        // All three actions are offered with the left button held. The returned action counts only
        // when the event was accepted.
        const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
        TEvent event(pos, offered, &data, Qt::LeftButton, keys, type);
        QApplication::sendEvent(&panel, &event);
        return {event.isAccepted(), event.isAccepted() ? event.dropAction() : Qt::IgnoreAction};
    }
    std::pair<bool, Qt::DropAction> Enter(const QMimeData &data, Qt::KeyboardModifiers keys = {})
    {
        const Qt::DropActions offered = Qt::CopyAction | Qt::MoveAction | Qt::LinkAction;
        // Built separately because QDragEnterEvent's constructor takes no event type.
        QDragEnterEvent event(QPoint(150, 50), offered, &data, Qt::LeftButton, keys);
        QApplication::sendEvent(&panel, &event);
        return {event.isAccepted(), event.isAccepted() ? event.dropAction() : Qt::IgnoreAction};
    }
    std::pair<bool, Qt::DropAction> Over(const QMimeData &data, Qt::KeyboardModifiers keys = {})
    {
        return Send<QDragMoveEvent>(QEvent::DragMove, data, keys);
    }
    std::pair<bool, Qt::DropAction> Drop(const QMimeData &data, Qt::KeyboardModifiers keys = {})
    {
        return Send<QDropEvent>(QEvent::Drop, data, keys);
    }
};

TEST(DropTarget, DropHandsTheFirstLocalFileToTheOwner)
{
    struct Case
    {
        const char *name;
        QStringList urls; // empty: plain text only
        Qt::KeyboardModifiers keys;
        bool entered;
        Qt::DropAction action; // at the drop; IgnoreAction: refused
        QString text;          // handed to the owner; empty: nothing handed
    };
    const Case cases[] = {
        {"two local files", {"file:///home/u/Desktop/relazione finale.pdf", "file:///home/u/b.txt"}, {}, true,
         Qt::CopyAction, "/home/u/Desktop/relazione finale.pdf"},
        {"Ctrl links", {"file:///tmp/a.txt"}, Qt::ControlModifier, true, Qt::LinkAction, "/tmp/a.txt"},
        {"Shift copies", {"file:///tmp/a.txt"}, Qt::ShiftModifier, true, Qt::CopyAction, "/tmp/a.txt"},
        {"localhost is local", {"file://localhost/tmp/a.txt"}, {}, true, Qt::CopyAction, "/tmp/a.txt"},
        {"a web address is refused", {"http://example.org/a.txt"}, {}, true, Qt::IgnoreAction, ""},
        {"one remote entry refuses all", {"file:///tmp/a.txt", "https://example.org/b"}, {}, true,
         Qt::IgnoreAction, ""},
        {"a file of another host is refused", {"file://otherhost/share/a.txt"}, {}, true, Qt::IgnoreAction, ""},
        {"no file list", {}, {}, false, Qt::IgnoreAction, ""},
    };
    for (const Case &c : cases) {
        TDropFixture f;
        QMimeData data;
        if (c.urls.isEmpty()) {
            data.setText(QStringLiteral("/tmp/a.txt"));
        } else {
            QList<QUrl> urls;
            for (const QString &u : c.urls)
                urls << QUrl(u);
            data.setUrls(urls);
        }
        EXPECT_EQ(f.Enter(data, c.keys).first, c.entered) << c.name;
        const auto [dropped, action] = f.Drop(data, c.keys);
        EXPECT_EQ(dropped, c.action != Qt::IgnoreAction) << c.name;
        EXPECT_EQ(action, c.action) << c.name;
        EXPECT_EQ(f.text, c.text) << c.name;
        EXPECT_EQ(f.log.contains(QStringLiteral("xml")), !c.text.isEmpty()) << c.name;
        if (!c.text.isEmpty()) {
            EXPECT_EQ(f.idxFmt, 165) << c.name;
            // The control under the cursor at the enter is the label, not the panel the target was
            // registered for.
            EXPECT_EQ(f.dropTarget, f.label) << c.name; // the control under the cursor at the enter
        }
    }
}

TEST(DropTarget, OperationsInOrderAndHandlerAnswers)
{
    TDropFixture f;
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a.txt"))});

    // Each enter and each over asks for the formats afresh, and each over reports index 165. The
    // drop does not ask for formats; it calls OnDrop and then OnDropXML.
    EXPECT_EQ(f.Enter(data), std::make_pair(true, Qt::CopyAction));
    EXPECT_EQ(f.Over(data, Qt::ControlModifier), std::make_pair(true, Qt::LinkAction));
    f.overAnswer = qint32(0x80004005u); // a failure refuses
    // A negative answer from the over handler refuses the drag whatever the keys are.
    EXPECT_FALSE(f.Over(data).first);
    f.overAnswer = OLE_DRAGDROP_S_CANCEL; // a success code: the effect decides
    EXPECT_EQ(f.Over(data), std::make_pair(true, Qt::CopyAction));
    EXPECT_TRUE(f.Drop(data).first);
    EXPECT_EQ(f.log, (QStringList{"formats", "enter", "formats", "over 165", "formats", "over 165", "formats",
                                  "over 165", "drop", "xml"}));

    // A leave ends the drag; the owner hears of it.
    int left = 0;
    f.target->OnDragLeave = [&](QObject *Sender, QObject *) -> qint32 {
        EXPECT_EQ(Sender, f.target.get());
        ++left;
        return OLE_S_OK;
    };
    // A leave after an enter reaches OnDragLeave exactly once, with the target as sender.
    f.Enter(data);
    QDragLeaveEvent leave;
    QApplication::sendEvent(&f.panel, &leave);
    EXPECT_EQ(left, 1);
}

TEST(DropTarget, ARefusedDragUsesNothing)
{
    TDropFixture f;
    f.acceptDrag = false;
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a.txt"))});
    EXPECT_FALSE(f.Enter(data).first);
    EXPECT_FALSE(f.Over(data).first);
    EXPECT_FALSE(f.Drop(data).first);
    // With the drag refused at the enter, the over and the drop are refused without any handler
    // being called, not even the format handler.
    EXPECT_EQ(f.log, (QStringList{"formats"}));

    // The next drag is asked afresh.
    f.acceptDrag = true;
    // acceptDrag is read again at the next enter, so the new drag is taken.
    EXPECT_TRUE(f.Enter(data).first);
    EXPECT_TRUE(f.Drop(data).first);
    EXPECT_EQ(f.text, QStringLiteral("/tmp/a.txt"));
}

TEST(DropTarget, DefaultFormatIndexAndTrimmedFormats)
{
    QWidget panel;
    TQSDropTarget target;
    target.DragControlLists.Add().SetDragControl(&panel);
    // A format present before the first drag stays; those added at a drag enter go at the next.
    AddFormatByIndex(target.ClpbrdFormats, 98);
    QList<qsizetype> seen;
    target.OnSetFormatAccept = [&](QObject *, QObject *, QObject *, TQSDragType, const TShiftState &, bool &,
                                   TQSClpbrdFormats &formats) {
        // The handler sees one format at both enters. It adds 165 at the first enter, and that
        // entry is trimmed again before the handler runs at the second enter.
        seen << formats.size();
        AddFormatByIndex(formats, 165);
    };
    QString text;
    int idx = 0;
    target.OnDropXML = [&](QObject *, QObject *, QObject *, const TQSFormatEtc &, QString &aXMLString, int IDXFmt,
                           const TQSDropEffects &) {
        text = aXMLString;
        idx = IDXFmt;
    };
    QMimeData data;
    data.setText(QStringLiteral("testo"));
    data.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a.txt"))});
    // A default index of 5 is beyond the two formats, so the first drop falls back to index 0 (98,
    // the text) and leaves IdxFmtDefaut at 0. Setting it to 1 makes the second drop use 165, the
    // file path.
    target.IdxFmtDefaut = 5;
    for (int drag = 0; drag < 2; ++drag) {
        QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&panel, &enter);
        EXPECT_TRUE(enter.isAccepted());
        // At the drag enter the trim ran before the handler; at the drag over it does not.
        EXPECT_EQ(target.ClpbrdFormats.size(), 2);
        QDropEvent drop(QPointF(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&panel, &drop);
        EXPECT_TRUE(drop.isAccepted());
        EXPECT_EQ(target.IdxFmtDefaut, drag == 0 ? 0 : 1);
        EXPECT_EQ(text, drag == 0 ? QStringLiteral("testo") : QStringLiteral("/tmp/a.txt"));
        EXPECT_EQ(idx, drag == 0 ? 98 : 165);
        target.IdxFmtDefaut = 1; // the second drag tries the file name first
    }
    EXPECT_EQ(seen, (QList<qsizetype>{1, 1}));
}

TEST(DropTarget, RegistrationLastsAsLongAsItsItemAndTarget)
{
    QMimeData data;
    data.setUrls({QUrl::fromLocalFile(QStringLiteral("/tmp/a.txt"))});
    const auto entered = [&](QWidget &w) {
        QDragEnterEvent enter(QPoint(1, 1), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&w, &enter);
        return enter.isAccepted();
    };
    QWidget panel;
    QWidget other;
    auto *target = new TQSDropTarget;
    AddFormatByIndex(target->ClpbrdFormats, 165);
    target->DragControlLists.Add().SetDragControl(&panel);
    target->DragControlLists.Add().SetDragControl(&other);
    // Adding a control through an item turns on acceptDrops for it, so drag enters are taken.
    EXPECT_TRUE(panel.acceptDrops());
    EXPECT_TRUE(entered(panel));
    EXPECT_TRUE(entered(other));

    // Another control in the item: the old one stops being a drop window.
    QWidget third;
    // Putting another control in the same item turns acceptDrops off on the old control and on for
    // the new one.
    target->DragControlLists.Item(1).SetDragControl(&third);
    EXPECT_FALSE(other.acceptDrops());
    EXPECT_FALSE(entered(other));
    EXPECT_TRUE(entered(third));
    // Deleting the item also stops its control from accepting drops.
    target->DragControlLists.Delete(1);
    EXPECT_FALSE(third.acceptDrops());
    EXPECT_FALSE(entered(third));

    // A listed control that goes is forgotten; freeing the target revokes the rest.
    auto *gone = new QWidget;
    target->DragControlLists.Add().SetDragControl(gone);
    // A listed control that is destroyed leaves its item with a null DragControl.
    delete gone;
    EXPECT_EQ(target->DragControlLists.Item(1).DragControl(), nullptr);
    // Destroying the target turns acceptDrops off on the controls still listed.
    delete target;
    EXPECT_FALSE(panel.acceptDrops());
    EXPECT_FALSE(entered(panel));
}

} // namespace

// The base form with the template-method hooks: the form's events call virtual hooks that the
// windows override. It reacts to theme changes, owns a theme object and a text object, updates
// its actions, and moves and resizes borderless windows by their own frame pictures.
//
// A form is made in two steps and freed in two: New<T>(...) constructs it and runs its create
// event (DoCreate); the owner then calls AfterCreate. The owner calls BeforeFree, then Free,
// which runs the destroy event (DoDestroy) and deletes the form. No hook runs inside a
// constructor or destructor.
#pragma once

#include <QAction>
#include <QList>
#include <QPointer>
#include <QRect>
#include <QTimer>
#include <functional>
#include <memory>
#include <utility>

#include "DlgRibbon.h"
#include "FormatTextObj.h"
#include "QsWinTheme.h"

// The window's actions with their update handlers. The handlers run while the program is
// idle (every IdleInterval ms while the owner window is visible), before a menu that shows one
// of the actions opens, and whenever UpdateActions is called.
class TActionList : public QObject
{
    Q_OBJECT
public:
    using TUpdateHandler = std::function<void(QAction *Sender)>;

    explicit TActionList(QWidget *Owner);
    ~TActionList() override;

    // Appends the action (the list does not take it over) with its update handler.
    QAction *Add(QAction *Action, TUpdateHandler OnUpdate = {});
    void SetOnUpdate(QAction *Action, TUpdateHandler OnUpdate);
    QList<QAction *> Actions() const;

    // Runs the update handler of every action that has one, in list order.
    void UpdateActions();
    // Runs the update handler of one action of any list; false when it has none.
    static bool UpdateAction(QAction *Action);

    static constexpr int IdleInterval = 100;

private:
    struct TEntry
    {
        QPointer<QAction> Action;
        TUpdateHandler OnUpdate;
    };
    void Idle();

    QPointer<QWidget> FOwner;
    QList<TEntry> FEntries;
    QTimer FIdleTimer;
};

class TWinSuperForm : public TDialogRibbon
{
    Q_OBJECT
public:
    explicit TWinSuperForm(QWidget *Parent = nullptr, Qt::WindowFlags Flags = Qt::Window);
    ~TWinSuperForm() override;

    // Constructs a form and runs its create event.
    template <class T, class... Args>
    static T *New(Args &&...A)
    {
        T *form = new T(std::forward<Args>(A)...);
        form->FormCreate();
        return form;
    }
    // Runs the destroy event and deletes the form.
    static void Free(TWinSuperForm *Form);

    TActionList *ActionLs;

    // The form's events; each runs its hook once (create, destroy) or every time.
    void FormCreate();
    void FormDestroy();
    bool Created() const { return FCreated; }

    // The hooks.
    virtual void DoCreate();
    virtual void DoDestroy();
    virtual void DoShow();
    virtual void DoClose(TCloseAction &Action);
    virtual void DoCloseQuery(bool &CanClose);
    virtual void DoMouseMove(Qt::KeyboardModifiers Shift, int X, int Y);
    virtual void DoResize();
    virtual void ThemeChanged();
    virtual void UpdateActionList(bool Recursive);
    virtual void InitForm();
    virtual void AfterCreate();
    virtual void BeforeFree();

    TQsWinTheme *Theme() const { return FTheme.get(); }
    TFmtTxtObj *TextObj() const { return FTextObj.get(); }
    bool InThemeChange() const { return FInThemeChange; }

    // The handlers of the frame pictures and caption strips of borderless windows. X and Y
    // are in the coordinates of Sender.
    void OnMouseDownMoveForm(QObject *Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);
    void OnMouseDownResizeForm(QObject *Sender, Qt::MouseButton Button, Qt::KeyboardModifiers Shift, int X, int Y);
    void OnMouseMoveSetResizeCursor(QObject *Sender, Qt::KeyboardModifiers Shift, int X, int Y);
    // Binds a control's mouse events to the handlers above.
    void BindMoveForm(QWidget *Control);
    void BindResizeForm(QWidget *Control);

    // The border zone of a point of the form's client area, W and H its size: 0 none, 1 left,
    // 2 top, 3 right, 4 bottom, 5 top-left, 6 top-right, 7 bottom-left, 8 bottom-right.
    static int BorderZone(int X, int Y, int W, int H);
    static constexpr int BorderBand = 16;
    static Qt::Edges ZoneEdges(int Zone);
    static Qt::CursorShape ZoneCursor(int Zone);
    // The zone of a point of a control of this form.
    int ZoneOf(QWidget *Control, int X, int Y) const;

    // Switches the stay-on-top style. The window system takes a shown window down for that:
    // it is shown again at once, without its show hooks.
    void SetStayOnTop(bool On);
    // Shows the form without running its show hooks, where it stands (a window shown again
    // after a style switch or after it was kept out of sight for a while).
    void ShowAgain();

    // Whether a move or resize by hand is running (where the platform does not do it).
    bool ManualDragActive() const { return FDrag.Active; }
    // The form moves and resizes itself by hand, never through the window manager (a window
    // that the window manager does not manage).
    void SetMovesItself(bool On) { FMovesItself = On; }

    void FormCloseQuery(bool &CanClose) override;
    void FormClose(TCloseAction &Action) override;
    void Release() override;

protected:
    // Empty hooks of the create and show events.
    virtual void DoCreateObjects();
    virtual void DoCreateActions();
    virtual void DoCreateLayout();
    virtual void DoBeforeInitForm();

    void showEvent(QShowEvent *Event) override;
    void resizeEvent(QResizeEvent *Event) override;
    void mouseMoveEvent(QMouseEvent *Event) override;
    void changeEvent(QEvent *Event) override;
    bool eventFilter(QObject *Watched, QEvent *Event) override;

private:
    void StartManualDrag(QWidget *Sender, Qt::Edges Edges);
    void ManualDragTo(const QPoint &GlobalPos);

    bool FInThemeChange = false;
    std::unique_ptr<TFmtTxtObj> FTextObj;
    std::unique_ptr<TQsWinTheme> FTheme;
    bool FCreated = false;
    bool FDestroyed = false;
    bool FShowingAgain = false;
    bool FMovesItself = false;
    QList<QPointer<QWidget>> FMoveControls;
    QList<QPointer<QWidget>> FResizeControls;

    struct TDrag
    {
        bool Active = false;
        QPointer<QWidget> Sender;
        Qt::Edges Edges;
        QPoint StartGlobal;
        QRect StartGeometry;
    } FDrag;
};

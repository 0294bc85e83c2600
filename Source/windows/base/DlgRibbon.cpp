#include "DlgRibbon.h"

#include <QAbstractButton>
#include <QApplication>
#include <QCloseEvent>
#include <QEventLoop>
#include <QKeyEvent>
#include <QLinearGradient>
#include <QPainter>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextEdit>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWindow>
#include <exception>

#include "DMProgramma.h"
#include "Funzioni.h"

void InitBalloonTarget(TBalloonTarget &Target)
{
    Target = TBalloonTarget();
}

namespace {

// A button that a key may press: there, enabled and on screen.
bool Pressable(const QAbstractButton *Button)
{
    return Button && Button->isEnabled() && Button->isVisible();
}

// Whether the widget, or a widget it lies in, is a multi-line text field.
bool InMultiLineField(const QWidget *Widget, const QWidget *Window)
{
    for (const QWidget *w = Widget; w && w != Window; w = w->parentWidget())
        if (qobject_cast<const QTextEdit *>(w) || qobject_cast<const QPlainTextEdit *>(w))
            return true;
    return false;
}

// Presses a button from a key handler: nothing the click runs leaves the handler.
void Press(QAbstractButton *Button)
{
    try {
        Button->click();
    } catch (const std::exception &e) {
        qWarning("%s", e.what());
    } catch (...) {
        qWarning("unexpected exception in a key press");
    }
}

} // namespace

// ---- ribbon strip ----

TRibbonStrip::TRibbonStrip(QWidget *Parent) : QWidget(Parent)
{
    setObjectName(QStringLiteral("RibbonClient"));
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
}

QSize TRibbonStrip::sizeHint() const
{
    return QSize(100, SupportNonClientDrawing ? 24 : 8);
}

void TRibbonStrip::paintEvent(QPaintEvent *Event)
{
    QPainter p(this);
    QLinearGradient g(0, 0, 0, height());
    g.setColorAt(0, QColor(0xE3, 0xEF, 0xFF));
    g.setColorAt(1, QColor(0xC4, 0xDD, 0xFF));
    p.fillRect(rect(), g);
    p.setPen(QColor(0x8D, 0xB2, 0xE3));
    p.drawLine(0, height() - 1, width(), height() - 1);
    if (SupportNonClientDrawing) {
        p.setPen(QColor(0x15, 0x42, 0x8B));
        p.drawText(rect().adjusted(6, 0, -6, 0), Qt::AlignVCenter | Qt::AlignLeft, window()->windowTitle());
    }
}

// ---- base dialog ----

TDialogRibbon::TDialogRibbon(QWidget *Parent, Qt::WindowFlags Flags) : QWidget(Parent, Flags)
{
    InstallWindowSide();
    FLayout = new QVBoxLayout(this);
    FLayout->setContentsMargins(0, 0, 0, 0);
    FLayout->setSpacing(2); // the strip's bottom margin
    RibbonClient = new TRibbonStrip(this);
    RibbonClient->SupportNonClientDrawing = !IsWindowsVersion6OrLater();
    FLayout->addWidget(RibbonClient);
    FClient = new QWidget(this);
    FClient->setObjectName(QStringLiteral("ClientArea"));
    FLayout->addWidget(FClient, 1);
}

TDialogRibbon::~TDialogRibbon()
{
    if (FModalLoop)
        FModalLoop->exit();
}

void TDialogRibbon::GetNotifyTarget(int UserId, TBalloonTarget &Target)
{
    InitBalloonTarget(Target);
    Target.FormClass = metaObject();
    Target.Handle = this;
    Target.UserId = UserId;
}

void TDialogRibbon::SetModalResult(int Value)
{
    FModalResult = Value;
    if (Value != mrNone && FModalLoop)
        FModalLoop->exit();
}

bool TDialogRibbon::CloseModal()
{
    TCloseAction action = caNone;
    try {
        bool canClose = true;
        FormCloseQuery(canClose);
        if (canClose) {
            action = caHide;
            FormClose(action);
        }
    } catch (...) {
        action = caNone;
    }
    if (action == caNone) {
        FModalResult = mrNone;
        return false;
    }
    if (action == caFree)
        Release();
    return true;
}

int TDialogRibbon::ShowModal()
{
    if (FModalLoop)
        return mrCancel;
    const QPointer<TDialogRibbon> self(this);
    // The window that had the focus gets it back, unless it went away meanwhile.
    const QPointer<QWidget> focus = QApplication::focusWidget();
    FModalResult = mrNone;
    const Qt::WindowModality modality = windowModality();
    const bool visible = isVisible();
    if (visible)
        hide();
    setWindowModality(Qt::ApplicationModal);
    StandAboveOwner();
    show();
    raise();
    activateWindow();

    QEventLoop loop;
    FModalLoop = &loop;
    for (;;) {
        if (FModalResult == mrNone) {
            loop.exec(QEventLoop::DialogExec);
            if (!self)
                return mrCancel;
            if (FModalResult == mrNone) {
                // Nothing ended the run: the program is ending, which ends every loop (and
                // each new one at once). The window goes as if cancelled.
                FModalResult = mrCancel;
                break;
            }
        }
        if (CloseModal())
            break;
    }
    FModalLoop = nullptr;
    const int result = FModalResult;
    hide();
    setWindowModality(modality);
    if (focus && focus->window()->isVisible()) {
        focus->window()->activateWindow();
        focus->setFocus(Qt::OtherFocusReason);
    }
    return result;
}

void TDialogRibbon::StandAboveOwner()
{
    // A window of its own that is opened from another one stands above it: the window
    // manager keeps it over that window as its transient, and it stays on top with a window
    // that does.
    if (parentWidget())
        return;
    QWidget *owner = QApplication::activeModalWidget();
    if (!owner || !owner->isVisible())
        owner = QApplication::activeWindow();
    if (owner)
        owner = owner->window();
    if (!owner || owner == this || !owner->isVisible())
        return;
    if (owner->windowFlags().testFlag(Qt::WindowStaysOnTopHint) && !windowFlags().testFlag(Qt::WindowStaysOnTopHint))
        setWindowFlag(Qt::WindowStaysOnTopHint, true);
    winId();
    if (QWindow *own = owner->windowHandle())
        windowHandle()->setTransientParent(own);
}

void TDialogRibbon::SetDefaultButton(QAbstractButton *Button)
{
    if (auto *old = qobject_cast<QPushButton *>(FDefaultButton.data()); old && old != Button)
        old->setDefault(false);
    FDefaultButton = Button;
    if (auto *push = qobject_cast<QPushButton *>(Button))
        push->setDefault(true);
}

void TDialogRibbon::SetCancelButton(QAbstractButton *Button)
{
    FCancelButton = Button;
}

QAbstractButton *TDialogRibbon::ReturnButton() const
{
    QWidget *focus = focusWidget();
    if (focus && isAncestorOf(focus)) {
        if (InMultiLineField(focus, this))
            return nullptr;
        // A focused push or tool button is pressed itself, as a person expects; a check box
        // or a radio button leaves the key to the default button.
        if (qobject_cast<QPushButton *>(focus) || qobject_cast<QToolButton *>(focus)) {
            auto *button = static_cast<QAbstractButton *>(focus);
            return Pressable(button) ? button : nullptr;
        }
    }
    return Pressable(FDefaultButton) ? FDefaultButton.data() : nullptr;
}

void TDialogRibbon::keyPressEvent(QKeyEvent *Event)
{
    // Only the plain keys; keypad Enter comes with the keypad modifier.
    if ((Event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        switch (Event->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            if (QAbstractButton *button = ReturnButton()) {
                Event->accept();
                Press(button); // may end the modal run or free the window
                return;
            }
            break;
        case Qt::Key_Escape:
            if (FCancelButton) {
                if (Pressable(FCancelButton)) {
                    Event->accept();
                    Press(FCancelButton);
                    return;
                }
            } else if (FModalLoop) {
                Event->accept();
                SetModalResult(mrCancel);
                return;
            }
            break;
        default:
            break;
        }
    }
    // Left to the window that holds this one, if any.
    QWidget::keyPressEvent(Event);
}

void TDialogRibbon::FormCloseQuery(bool &CanClose)
{
}

void TDialogRibbon::FormClose(TCloseAction &Action)
{
}

void TDialogRibbon::Release()
{
    hide();
    deleteLater();
}

void TDialogRibbon::closeEvent(QCloseEvent *Event)
{
    Event->ignore();
    if (FModalLoop) {
        // The modal run ends through CloseModal, which asks the close events.
        SetModalResult(mrCancel);
        return;
    }
    bool canClose = true;
    FormCloseQuery(canClose);
    if (!canClose)
        return;
    TCloseAction action = caHide;
    FormClose(action);
    switch (action) {
    case caNone:
        break;
    case caHide:
        Event->accept();
        break;
    case caMinimize:
        showMinimized();
        break;
    case caFree:
        Event->accept();
        Release();
        break;
    }
}

#include "WindowStyle.h"

#include <QBitmap>
#include <QEvent>
#include <QImage>
#include <QPointer>
#include <QTimer>
#include <QWidget>

namespace {

// Keeps a window's colour-key mask in step with what it paints. A hidden window needs none
// until it shows: its mask is computed as it is shown, before it reaches the screen, and again
// (once, after the pending events) whenever the shown window is resized or laid out anew.
class TColorKeyMasker : public QObject
{
public:
    TColorKeyMasker(QWidget *Target, const QColor &Key) : QObject(Target), FTarget(Target), FKey(Key)
    {
        setObjectName(QStringLiteral("ColorKeyMasker"));
        Target->installEventFilter(this);
        FTimer.setSingleShot(true);
        FTimer.setInterval(0);
        connect(&FTimer, &QTimer::timeout, this, &TColorKeyMasker::Update);
        updateIfShown();
    }

    void SetKey(const QColor &Key)
    {
        FKey = Key;
        updateIfShown();
    }

    void Update()
    {
        FTimer.stop();
        if (!FTarget || FTarget->size().isEmpty())
            return;
        FUpdating = true;
        FTarget->clearMask();
        const QImage image = FTarget->grab().toImage().scaled(FTarget->size());
        // As a bitmap, the pixels that match the key are the clear ones.
        const QBitmap keep = QBitmap::fromImage(image.createMaskFromColor(FKey.rgb() | 0xFF000000u, Qt::MaskInColor));
        const QRegion region(keep);
        // An all-key window keeps one pixel: an empty mask would show the whole window.
        FTarget->setMask(region.isEmpty() ? QRegion(0, 0, 1, 1) : region);
        FUpdating = false;
    }

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override
    {
        if (Watched == FTarget && !FUpdating) {
            switch (Event->type()) {
            case QEvent::Show:
                // sent before the window is put on the screen
                Update();
                break;
            case QEvent::Resize:
            case QEvent::LayoutRequest:
                if (FTarget->isVisible())
                    FTimer.start();
                break;
            default:
                break;
            }
        }
        return false;
    }

private:
    void updateIfShown()
    {
        if (FTarget && FTarget->isVisible())
            Update();
    }

    QPointer<QWidget> FTarget;
    QColor FKey;
    QTimer FTimer;
    bool FUpdating = false;
};

TColorKeyMasker *FindMasker(QWidget *w)
{
    return w->findChild<TColorKeyMasker *>(QStringLiteral("ColorKeyMasker"), Qt::FindDirectChildrenOnly);
}

void SetWindowType(QWidget *w, Qt::WindowFlags flags)
{
    if (w->windowFlags() == flags)
        return;
    const bool visible = w->isVisible();
    w->setWindowFlags(flags); // hides a visible window
    if (visible)
        w->show();
}

} // namespace

void SetColorKeyMask(QWidget *w, const QColor &key)
{
    if (!w)
        return;
    TColorKeyMasker *masker = FindMasker(w);
    if (!key.isValid()) {
        delete masker;
        w->clearMask();
        return;
    }
    if (masker)
        masker->SetKey(key);
    else
        new TColorKeyMasker(w, key);
}

void UpdateColorKeyMask(QWidget *w)
{
    if (TColorKeyMasker *masker = w ? FindMasker(w) : nullptr)
        masker->Update();
}

void SetToolWindow(QWidget *w, bool on)
{
    if (!w)
        return;
    const Qt::WindowFlags flags = w->windowFlags();
    const Qt::WindowFlags hints = flags & ~Qt::WindowType_Mask;
    if (on)
        SetWindowType(w, hints | Qt::Tool);
    else if ((flags & Qt::WindowType_Mask) == Qt::Tool)
        SetWindowType(w, hints | Qt::Window);
}

void SetTopmost(QWidget *w, bool on)
{
    if (!w)
        return;
    Qt::WindowFlags flags = w->windowFlags();
    flags.setFlag(Qt::WindowStaysOnTopHint, on);
    SetWindowType(w, flags);
}

void SetAlpha(QWidget *w, int alpha0to255)
{
    if (!w)
        return;
    w->setWindowOpacity(qBound(0, alpha0to255, 255) / 255.0);
}

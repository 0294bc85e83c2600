// The flat picture button: pictures and fonts for the normal, hot (mouse over), pressed and
// disabled states, a caption with its own alignment, an optional stretched picture and a
// latched state (Down) that follows a checked action.
#pragma once

#include <QColor>
#include <QFont>
#include <QPixmap>
#include <QPointer>
#include <QWidget>

class QAction;

enum TVsPictureAlign { vspaTop, vspaBottom, vspaLeft, vspaRight, vspaCenter };
enum TVsCaptionAlign { vscaTop, vscaBottom, vscaLeft, vscaRight };

// A caption font with its colour.
struct TVsFont
{
    QFont Font;
    QColor Color;
    bool operator==(const TVsFont &Other) const { return Font == Other.Font && Color == Other.Color; }
};

class TCutomVsButton;

// Binds an action to a button: caption, hint, enabled and visible state and Checked (as
// Down) follow the action while the button's value agrees with the action's earlier one,
// and a click runs the action.
class TVsButtonActionLink : public QObject
{
    Q_OBJECT
public:
    TVsButtonActionLink(TCutomVsButton *Client, QAction *Action);
    QAction *Action() const { return FAction; }

private:
    void ActionChanged();
    void Remember();

    TCutomVsButton *FClient;
    QPointer<QAction> FAction;
    QString FText, FHint;
    bool FEnabled = true, FVisible = true, FChecked = false;
};

class TCutomVsButton : public QWidget
{
    Q_OBJECT
public:
    explicit TCutomVsButton(QWidget *Parent = nullptr);

    QString Caption() const { return FCaption; }
    void SetCaption(const QString &Value);
    QString Hint() const { return toolTip(); }
    void SetHint(const QString &Value);

    QPixmap Picture() const { return FPicture; }
    void SetPicture(const QPixmap &Value);
    QPixmap PictureHot() const { return FPictureHot; }
    void SetPictureHot(const QPixmap &Value);
    QPixmap PictureDown() const { return FPictureDown; }
    void SetPictureDown(const QPixmap &Value);
    QPixmap PictureDis() const { return FPictureDis; }
    void SetPictureDis(const QPixmap &Value);

    // The normal state's font is the widget's font in its text colour.
    TVsFont Font() const;
    TVsFont FontHot() const { return FFontHot; }
    void SetFontHot(const TVsFont &Value);
    TVsFont FontDown() const { return FFontDown; }
    void SetFontDown(const TVsFont &Value);
    TVsFont FontDis() const { return FFontDis; }
    void SetFontDis(const TVsFont &Value);

    bool Transparent() const { return FTransparent; }
    void SetTransparent(bool Value);
    TVsPictureAlign PictureAlign() const { return FPictureAlign; }
    void SetPictureAlign(TVsPictureAlign Value);
    int PictureMargin() const { return FPictureMargin; }
    void SetPictureMargin(int Value);
    TVsCaptionAlign CaptionAlign() const { return FCaptionAlign; }
    void SetCaptionAlign(TVsCaptionAlign Value);
    int CaptionMargin() const { return FCaptionMargin; }
    void SetCaptionMargin(int Value);
    bool Down() const { return FDown; }
    void SetDown(bool Value);
    bool Stretch() const { return FStretch; }
    void SetStretch(bool Value);
    bool Proportional() const { return FProportional; }
    void SetProportional(bool Value);

    QAction *Action() const;
    void SetAction(QAction *Value);

    // 0 normal, 1 hot, 2 pressed.
    int MouseState() const { return FMouseState; }
    // What the button paints now.
    QPixmap CurrentPicture() const;
    TVsFont CurrentFont() const;

    // Where a picture of that size goes in a client area of that size.
    static QRect PictureRect(QSize Picture, QSize Client, bool Stretch, bool Proportional, TVsPictureAlign Align,
                             int Margin);
    // Where a caption of that size goes.
    static QRect CaptionRect(QSize Caption, QSize Client, TVsCaptionAlign Align, int Margin);

    // Applies the action's caption, hint, enabled and visible state and Checked. With
    // CheckDefaults only values still at their defaults are replaced, and Down is taken
    // from the action only while it is set.
    virtual void ActionChange(QAction *Sender, bool CheckDefaults);

signals:
    void Clicked();
    // Down has changed.
    void Changed();

protected:
    void paintEvent(QPaintEvent *Event) override;
    void mousePressEvent(QMouseEvent *Event) override;
    void mouseReleaseEvent(QMouseEvent *Event) override;
    void mouseMoveEvent(QMouseEvent *Event) override;
    void enterEvent(QEnterEvent *Event) override;
    void leaveEvent(QEvent *Event) override;
    // A button that takes the focus (its window gives it a focus policy) is pressed with
    // Space, Return or Enter, and shows the focus with a dotted frame.
    void keyPressEvent(QKeyEvent *Event) override;
    void focusInEvent(QFocusEvent *Event) override;
    void focusOutEvent(QFocusEvent *Event) override;

private:
    void Click();
    template <typename T> void Assign(T &Field, const T &Value);
    QPixmap Paintable(const QPixmap &Picture) const;
    void SetMouseState(int State, bool Repaint);

    QString FCaption;
    QPixmap FPicture, FPictureHot, FPictureDown, FPictureDis;
    TVsFont FFontHot, FFontDown, FFontDis;
    bool FTransparent = false;
    TVsPictureAlign FPictureAlign = vspaTop;
    int FPictureMargin = 0;
    TVsCaptionAlign FCaptionAlign = vscaBottom;
    int FCaptionMargin = 0;
    bool FDown = false;
    bool FStretch = false;
    bool FProportional = false;
    int FMouseState = 0;
    TVsButtonActionLink *FActionLink = nullptr;
};

class TVsButton : public TCutomVsButton
{
    Q_OBJECT
public:
    using TCutomVsButton::TCutomVsButton;
};

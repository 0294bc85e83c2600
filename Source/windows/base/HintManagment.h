// The application-wide hint service: balloon hints with a caption and a text at a screen
// point for a given time, in a style chosen per call, kept up while the mouse rests where it
// was when the hint appeared; it also widens the ordinary control hints whose text is long.
#pragma once

#include <QDateTime>
#include <QFont>
#include <QObject>
#include <QPoint>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <optional>

#include "QsWinTheme.h"

class QLabel;
class QTimer;
class THtmlLabel;
struct TPrgParts;

// The hint style's enumerations.
enum THintAnimate : quint8 { cxhaNone, cxhaSlideFromLeft, cxhaSlideFromRight, cxhaSlideDownward, cxhaSlideUpward,
                             cxhaFadeIn };
enum TCallOutPosition : quint8 { cxbpNone, cxbpAuto, cxbpLeftBottom, cxbpLeftTop, cxbpTopLeft, cxbpTopRight,
                                 cxbpRightBottom, cxbpRightTop, cxbpBottomRight, cxbpBottomLeft };
enum THintIconSize : quint8 { cxisDefault, cxisLarge, cxisSmall };
enum THintIconType : quint8 { cxhiNone, cxhiApplication, cxhiInformation, cxhiWarning, cxhiError, cxhiQuestion,
                              cxhiWinLogo, cxhiCurrentApplication, cxhiCustom };

// Font styles as a set of bits.
inline constexpr quint8 fsBold = 1;
inline constexpr quint8 fsItalic = 2;
inline constexpr quint8 fsUnderline = 4;
inline constexpr quint8 fsStrikeOut = 8;

// One complete hint style.
struct TRecHintStyle
{
    THintAnimate Animate = cxhaSlideUpward;
    quint16 AnimationDelay = 100;
    TColor BorderColor = 0x000000;
    TCallOutPosition CallOutPosition = cxbpNone;
    QString CaptionFontName = QStringLiteral("Tahoma");
    quint8 CaptionFontStyle = fsBold;
    QString FontName = QStringLiteral("Tahoma");
    quint8 FontStyle = 0;
    TColor Color = 0xE1FFFF; // info background, $BBGGRR
    THintIconSize IconSize = cxisSmall;
    THintIconType IconType = cxhiNone;
    bool Rounded = true;
    int RoundRadius = 11;
    bool Standard = false;
    int MaxWidth = 0;
};

// The hint window: an icon and a caption above a rich text, rounded by a mask.
class THintWindow : public QWidget
{
    Q_OBJECT
public:
    explicit THintWindow(QWidget *Parent = nullptr);

    // Shows caption and text at Pos, placed by the style's call-out position (none: the
    // top-left corner at Pos). MaxWidth > 0 wraps the text at that width; ExactWidth makes
    // the window that wide whatever the text needs, with its top-left corner at Pos.
    void ShowHint(const QString &Caption, const QString &Text, const QPoint &Pos, int MaxWidth, bool ExactWidth);
    void SetStyle(const TRecHintStyle &Style);
    const TRecHintStyle &Style() const { return FStyle; }
    QString Text() const { return FText; }
    QString Caption() const { return FCaption; }
    void ClearText();
    // The fonts of the caption and the text in the current style.
    QFont TextFont() const;
    QFont CaptionFont() const;

protected:
    void paintEvent(QPaintEvent *Event) override;
    void resizeEvent(QResizeEvent *Event) override;

private:
    void UpdateMask();
    // The top-left corner moved so that the hint lies inside the available area of the
    // screen at Point.
    QPoint InAvailableArea(const QPoint &TopLeft, const QPoint &Point) const;
    QPoint CallOutOrigin(const QPoint &Point, const QSize &Size) const;

    TRecHintStyle FStyle;
    QString FCaption, FText;
    QLabel *FIcon;
    QLabel *FCaptionLabel;
    THtmlLabel *FTextLabel;
};

// The hint style controller: the current style and the one hint window, made on first use.
class THintStyleController : public QObject
{
    Q_OBJECT
public:
    explicit THintStyleController(QObject *Parent = nullptr);
    ~THintStyleController() override;

    TRecHintStyle HintStyle;
    int HintShortPause = 50;
    int HintPause = 500;

    THintWindow *HintWindow() const { return FWindow.data(); }
    void ShowHint(const QPoint &Pos, const QString &Caption, const QString &Text, int MaxWidth);
    void HideHint();

private:
    QPointer<THintWindow> FWindow;
};

// What the control-hint filter decided for the last control hint.
struct THintInfo
{
    QString HintStr;
    int HintMaxWidth = 0;
    int ReshowTimeout = 0;
};

class THintManager : public QObject
{
    Q_OBJECT
public:
    explicit THintManager(QObject *Parent = nullptr);
    ~THintManager() override;

    THintStyleController *HintStyleController;
    QTimer *TimerHint;

    // Hooks the ordinary control hints of the whole application, once.
    void Install();
    bool Installed() const { return FInstalled; }

    // TimeoutMs -1: the controller's pause; every duration is at least 1500 ms. Style
    // nullptr: the default style. An empty text hides the current hint.
    void ShowHint(const QString &Text, const QString &Caption, const QPoint &Point, int TimeoutMs, bool HideOnTimeout,
                  const TRecHintStyle *Style);
    void HideHint();
    // Text nullptr: any text.
    bool IsHintVisible(const QString *Text = nullptr) const;
    void GetDefaultStyle(TRecHintStyle &Style) const { Style = FDefaultStyle; }
    int GetHintWidth(const QString &Text) const;
    void RelayoutHint(int Width, const TRecHintStyle *Style);

    int MaxWidth() const { return FMaxWidth; }
    std::optional<QDateTime> HideTime() const { return FHideTime; }
    // The hint window of the ordinary control hints, and what was decided for the last one.
    QWidget *ControlHintWindow() const { return FControlHint.data(); }
    const THintInfo &LastHintInfo() const { return FLastHintInfo; }

protected:
    bool eventFilter(QObject *Watched, QEvent *Event) override;

private:
    void ResetState();
    void ApplyStyle(const TRecHintStyle &Style);
    bool MouseNearShowPoint() const;
    void TimerHintTimer();
    void ShowControlHint(QWidget *Widget, const QPoint &GlobalPos, const QString &Text);
    void HideControlHint();

    QString FTextOnShow;
    std::optional<QDateTime> FHideTime;
    bool FShowing = false;
    QPoint FShowPoint{-1, -1};
    bool FHideOnTimeout = false;
    TRecHintStyle FDefaultStyle;
    int FMaxWidth = 250;
    bool FInstalled = false;

    QPointer<THintWindow> FControlHint;
    QPointer<QWidget> FControlHintWidget;
    QTimer *FControlHintTimer;
    THintInfo FLastHintInfo;
};

// Fills the program data module's slot for the hint manager.
void RegisterHintManager(TPrgParts &Parts);

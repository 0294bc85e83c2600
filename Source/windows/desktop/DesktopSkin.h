// The skin that the remote-desktop viewer and the desktop-sharing frame share: the dark bands
// of the frame and the small painted buttons of the header.
#pragma once

#include <QColor>
#include <QPixmap>
#include <QWidget>

class QAction;
class TVsButton;

// The face of the header's buttons.
extern const QColor DesktopButtonFace;

// A frame picture of the skin: a plain dark band.
class TFramePicture : public QWidget
{
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent *) override;
};

// A rounded button face with its glyph in white.
QPixmap DesktopButtonPicture(const QString &Glyph, const QSize &Size, const QColor &Face);

// A 26 x 22 header button bound to Action; DownFace is the face while it is pressed.
TVsButton *NewDesktopButton(QWidget *Parent, const QString &Name, const QString &Glyph, QAction *Action,
                            const QColor &DownFace);

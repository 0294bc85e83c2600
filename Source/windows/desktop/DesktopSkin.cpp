/*
 * Paints the dark bands of the frame and builds the small header buttons from painted pictures:
 * each button gets four faces (normal, lighter when hot, the caller's face when pressed, grey when
 * disabled), all drawn by DesktopButtonPicture with the same glyph.
 */
#include "DesktopSkin.h"

#include <QPainter>

#include "VsButton.h"

const QColor DesktopButtonFace(0x4E, 0x7D, 0xB8);

void TFramePicture::paintEvent(QPaintEvent *)
{
    QPainter p(this);
    // The whole widget is filled with one dark colour, so a band of any size looks the same.
    p.fillRect(rect(), QColor(0x1F, 0x3F, 0x6E));
}

QPixmap DesktopButtonPicture(const QString &Glyph, const QSize &Size, const QColor &Face)
{
    QPixmap pm(Size);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Face.darker(150));
    p.setBrush(Face);
    // The half-pixel inset keeps the antialiased outline inside the pixmap instead of clipping it
    // at the edges.
    p.drawRoundedRect(QRectF(pm.rect()).adjusted(0.5, 0.5, -0.5, -0.5), 4, 4);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setBold(true);
    // The glyph is half the button's height, 11 pixels for the 22-pixel header buttons.
    f.setPixelSize(Size.height() / 2);
    p.setFont(f);
    p.drawText(pm.rect(), Qt::AlignCenter, Glyph);
    return pm;
}

TVsButton *NewDesktopButton(QWidget *Parent, const QString &Name, const QString &Glyph, QAction *Action,
                            const QColor &DownFace)
{
    const QSize size(26, 22);
    auto *b = new TVsButton(Parent);
    b->setObjectName(Name);
    b->SetPicture(DesktopButtonPicture(Glyph, size, DesktopButtonFace));
    b->SetPictureHot(DesktopButtonPicture(Glyph, size, DesktopButtonFace.lighter(125)));
    b->SetPictureDown(DesktopButtonPicture(Glyph, size, DownFace));
    b->SetPictureDis(DesktopButtonPicture(Glyph, size, QColor(0xB0, 0xB0, 0xB0)));
    b->SetPictureAlign(vspaCenter);
    b->SetStretch(true);
    b->SetTransparent(true);
    b->setFixedSize(size);
    b->SetAction(Action);
    // The caption is cleared so only the painted glyph shows.
    b->SetCaption(QString());
    return b;
}

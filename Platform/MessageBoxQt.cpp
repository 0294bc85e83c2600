// The message box on QMessageBox: the system's flags mapped to Qt's buttons and icons, the
// pressed button mapped back to the system's ids.
#include "MessageBox.h"

#include <QApplication>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QShowEvent>
#include <QVector>
#include <QWindow>
#include <utility>

#include "WindowStyle.h"

namespace {

// A box that opens centred over the window it belongs to, where that window really is, once
// its own size is known.
class TCentredBox final : public QMessageBox
{
public:
    QPointer<QWidget> Owner;

protected:
    void showEvent(QShowEvent *Event) override
    {
        QMessageBox::showEvent(Event);
        if (!Event->spontaneous())
            CentreOverWindow(this, Owner, size());
    }
};

QString boxText(QString Text)
{
    Text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    Text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return Text;
}

class TQtPresenter final : public IMessageBoxPresenter
{
public:
    int ShowMessage(const QString &Text, const QString &Caption, unsigned Flags) override
    {
        TCentredBox box;
        box.setTextFormat(Qt::PlainText);
        box.setText(boxText(Text));
        box.setWindowTitle(Caption);
        switch (Flags & MB_ICONMASK) {
        case MB_ICONERROR:
            box.setIcon(QMessageBox::Critical);
            break;
        case MB_ICONQUESTION:
            box.setIcon(QMessageBox::Question);
            break;
        case MB_ICONWARNING:
            box.setIcon(QMessageBox::Warning);
            break;
        case MB_ICONINFORMATION:
            box.setIcon(QMessageBox::Information);
            break;
        default:
            break;
        }

        QVector<std::pair<QMessageBox::StandardButton, int>> buttons;
        switch (Flags & MB_TYPEMASK) {
        case MB_OKCANCEL:
            buttons = {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
            break;
        case MB_ABORTRETRYIGNORE:
            buttons = {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
            break;
        case MB_YESNOCANCEL:
            buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
            break;
        case MB_YESNO:
            buttons = {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
            break;
        case MB_RETRYCANCEL:
            buttons = {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
            break;
        default:
            buttons = {{QMessageBox::Ok, IDOK}};
            break;
        }
        QMessageBox::StandardButtons set;
        for (const auto &b : buttons)
            set |= b.first;
        box.setStandardButtons(set);
        const int def = int((Flags & MB_DEFMASK) >> 8);
        if (def < buttons.size())
            box.setDefaultButton(buttons[def].first);
        if (Flags & MB_CLOSEISNOANSWER) {
            // Escape and the close box take a button that is never shown, so that they do not
            // press No; it maps to no id of the box, so the result is the close result.
            QPushButton *none = box.addButton(QMessageBox::Cancel);
            none->hide();
            box.setEscapeButton(none);
        }

        if (Flags & MB_TASKMODAL)
            box.setWindowModality(Qt::ApplicationModal);
        // The box stands above the window it is opened from, even one that stays on top: it
        // stays on top with it, and the window manager keeps it over it as its transient.
        QWidget *owner = OwnerForDialog();
        box.Owner = owner;
        // Where the owner is, once the window manager has placed it.
        PlacedFrameGeometry(owner);
        owner = box.Owner.data();
        if ((Flags & MB_TOPMOST) || (owner && owner->windowFlags().testFlag(Qt::WindowStaysOnTopHint)))
            box.setWindowFlag(Qt::WindowStaysOnTopHint, true);
        box.winId();
        if (owner && owner->windowHandle())
            box.windowHandle()->setTransientParent(owner->windowHandle());

        // The log holds every box's text too: a box that nobody at the screen answers (its
        // caller may be another program, waiting over the automation object) can be read there.
        qInfo("box %s: %s", qUtf8Printable(Caption), qUtf8Printable(box.text()));
        box.exec();
        const QAbstractButton *clicked = box.clickedButton();
        for (const auto &b : buttons) {
            if (clicked && clicked == box.button(b.first))
                return b.second;
        }
        return MessageBoxCloseResult(Flags);
    }
};

} // namespace

IMessageBoxPresenter *QtMessageBoxPresenter()
{
    static TQtPresenter presenter;
    return &presenter;
}

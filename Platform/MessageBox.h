// The program's message box: the flags and results of the system's message box, and the one
// presenter that shows it. The window library installs a presenter on QMessageBox; tests
// install their own, so that no test ever waits for a click.
#pragma once

#include <QString>

// Buttons.
inline constexpr unsigned MB_OK = 0x0;
inline constexpr unsigned MB_OKCANCEL = 0x1;
inline constexpr unsigned MB_ABORTRETRYIGNORE = 0x2;
inline constexpr unsigned MB_YESNOCANCEL = 0x3;
inline constexpr unsigned MB_YESNO = 0x4;
inline constexpr unsigned MB_RETRYCANCEL = 0x5;
inline constexpr unsigned MB_TYPEMASK = 0xF;
// Icons.
inline constexpr unsigned MB_ICONERROR = 0x10;
inline constexpr unsigned MB_ICONQUESTION = 0x20;
inline constexpr unsigned MB_ICONWARNING = 0x30;
inline constexpr unsigned MB_ICONINFORMATION = 0x40;
inline constexpr unsigned MB_ICONMASK = 0xF0;
// Default button.
inline constexpr unsigned MB_DEFBUTTON1 = 0x000;
inline constexpr unsigned MB_DEFBUTTON2 = 0x100;
inline constexpr unsigned MB_DEFBUTTON3 = 0x200;
inline constexpr unsigned MB_DEFMASK = 0xF00;
// Modality and stacking.
inline constexpr unsigned MB_TASKMODAL = 0x2000;
inline constexpr unsigned MB_TOPMOST = 0x40000;
// Ours, not the system's: a box closed without one of its buttons (Escape, the close box, the
// program ending while it shows) answers IDCANCEL, whatever its buttons, so that closing a
// question is no answer.
inline constexpr unsigned MB_CLOSEISNOANSWER = 0x80000000;

// The button that closed the box.
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;
inline constexpr int IDABORT = 3;
inline constexpr int IDRETRY = 4;
inline constexpr int IDIGNORE = 5;
inline constexpr int IDYES = 6;
inline constexpr int IDNO = 7;

class IMessageBoxPresenter
{
public:
    virtual ~IMessageBoxPresenter() = default;
    // Shows the box and returns the id of the button that closed it. "\r" and "\r\n" in the
    // text are line breaks; the text is shown as plain text.
    virtual int ShowMessage(const QString &Text, const QString &Caption, unsigned Flags) = 0;
};

// The presenter in use. Without one, a box is written to the log and answered with IDCANCEL
// (nothing was shown, so nothing was confirmed).
IMessageBoxPresenter *MessageBoxPresenter();
bool HasMessageBoxPresenter();
// Installs a presenter (nullptr: none); returns the one installed before.
IMessageBoxPresenter *SetMessageBoxPresenter(IMessageBoxPresenter *Presenter);

// The presenter on QMessageBox (window library).
IMessageBoxPresenter *QtMessageBoxPresenter();

// The result of a box closed without a button: IDCANCEL where the box has a cancel button or
// MB_CLOSEISNOANSWER is set, IDOK for a box with OK alone, else its last button (IDIGNORE, IDNO).
int MessageBoxCloseResult(unsigned Flags);

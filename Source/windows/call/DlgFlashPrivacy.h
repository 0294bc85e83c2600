// The microphone-settings dialog: the movie "MicSettings.swf", where the user lets the call
// window's movie use the microphone and the camera, and the button "Chiudi".
#pragma once

#include "WFlexForm.h"

class QPushButton;
class THtmlLabel;

class TDialogFlashPrivacy : public TWinFlexForm
{
    Q_OBJECT
public:
    explicit TDialogFlashPrivacy(TDMPrg *Prg, QWidget *Parent = nullptr);

    QWidget *PnlMain;
    THtmlLabel *HTMCaption;
    QWidget *PnlFlash;
    TShockwaveFlash *SfVideoRemoteUser;
    QPushButton *BtnChiudi;

    void DoCreate() override;
    void FSCommand(QObject *Sender, const QString &Command, const QString &Args) override;
};

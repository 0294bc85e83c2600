// The prompt shown when the movie host is missing or too old to run the program's movies:
// it tells the user to install the player and links to its download page.
#pragma once

#include "DlgRibbon.h"

class QLabel;
class QPushButton;
class TVsPanel;

// The registry value (under KeyTavelo) with the player's download page, and its default.
extern const QString FlashPlayerPageValue;   // "URLFlashPlayer"
extern const QString DefaultFlashPlayerPage; // an https address

// The smallest version that the program's movies need: 10.0.
inline constexpr int MinFlashVersion = 0x000A0000;

class TDialogUpdateFlashPlayer : public TDialogRibbon
{
    Q_OBJECT
public:
    explicit TDialogUpdateFlashPlayer(QWidget *Parent = nullptr);

    TVsPanel *PnlMain;
    QLabel *LblMessage;
    QLabel *LblInfo;
    QLabel *LblDownload;
    QPushButton *BtnChiudi;

    // The download page: the registry value, created from the default when missing.
    static QString DownloadPage();
    // The link's click: opens the download page in the browser (http and https only); a
    // failure is not reported.
    void LblDownloadClick();

    // The colour of PnlMain that the window shows as transparent: $757575.
    static constexpr quint32 TransparentColor = 7697781;
};

// The start-up gate of the movie host: true when a host can be created and its version is
// at least 10.0. Otherwise the prompt runs modally and the result is false.
bool CheckFlashPlayer();

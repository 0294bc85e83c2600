// The console of a support operator: the operator's name and availability, the switch between
// available and busy, and the log of the session's incoming calls with their outcome. A double
// click on a caller's address calls the caller back; the log is saved as an XML data packet in
// the default folder when the console is freed. Closing the console only minimizes it.
#pragma once

#include <QAbstractTableModel>
#include <QTableView>
#include <memory>

#include "DataPacket.h"
#include "SysText.h"
#include "TipiTVLO.h"
#include "WSuper.h"

class QAction;
class QGroupBox;
class QLabel;
class TDMClientTVLO;
class TVsButton;
class TWinMain;
struct TMainWindowParts;

// The call log's visible columns over its data packet: "Data Ora", Email and "Chiamata"
// (the outcome); Id and callId stay hidden.
class TCallLogModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    explicit TCallLogModel(QObject *Parent = nullptr) : QAbstractTableModel(Parent) {}

    enum { ColDataOra, ColEmail, ColEsito, ColumnCount };

    // The packet shown; null shows no rows.
    void SetPacket(const TDataPacket *Packet);
    // The rows were changed from Row on (a row appended or an outcome changed).
    void RowChanged(int Row);
    void RowAppended();

    int rowCount(const QModelIndex &Parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &Parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &Index, int Role) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation, int Role) const override;

    // The text of a cell as the grid shows it.
    QString CellText(int Row, int Column) const;

private:
    const TDataPacket *FPacket = nullptr;
};

// A read-only grid with a caption above the rows and a text while it has none.
class TCallLogGrid : public QTableView
{
    Q_OBJECT
public:
    explicit TCallLogGrid(QWidget *Parent = nullptr);
    QString EmptyText;

protected:
    void paintEvent(QPaintEvent *Event) override;
};

class TDialogOperatoreQuisma : public TWinSuper
{
    Q_OBJECT
public:
    explicit TDialogOperatoreQuisma(TDMPrg *Prg, QWidget *Parent = nullptr);
    ~TDialogOperatoreQuisma() override;

    // Form components.
    QGroupBox *GrpStato;
    QLabel *LblUser;
    QLabel *LblStatus;
    QLabel *ImgStatus;
    TVsButton *BtnMinimize;
    TVsButton *BtnChangeBusy;
    QLabel *LblLevelCaption;
    TCallLogGrid *GrdLog;
    QAction *actChangeBusy;

    // The status pictures: 0 undetermined or not available, 2 available, 4 busy, 5 invisible.
    static constexpr int StatusImageCount = 8;
    static int StatusImageIndex(int State);
    const QList<QPixmap> &StatusImages() const { return FStatusImages; }
    int StatusImageShown() const { return FStatusImageShown; }

    quint8 OperatorState() const { return FOperatorState; }
    void SetOperatorState(quint8 State);
    void LogCall(const TCrewLiveUser &User, int CallId, quint8 Outcome);
    void AppendLogRow(const TCrewLiveUser &User, int CallId, quint8 Outcome);

    // The call log; null until the first logged call.
    const TDataPacket *CdsLogChiamate() const { return FLog.get(); }
    TCallLogModel *LogModel() const { return FLogModel; }

    // The switch between available and busy.
    void ChangeBusyExecute();
    void ChangeBusyUpdate(QAction *Sender);
    // A double click on a cell of the grid: on an Email cell, the caller is called back.
    void GrdLogDblClick(const QModelIndex &Index);

    // Writes the log, when there is one, to "Log <time>.xml" in the LOG folder of the default
    // folder and closes it; when that folder cannot be written, in the LOG folder of the
    // user's data folder. A failure to write there too is raised as Exception (the log stays
    // open); an existing file of the same name is only replaced by a complete one.
    void SaveLog();
    // The log file's name for the time.
    static QString LogFileName(TDateTime When);
    // The folder of the log files.
    QString LogFolder() const;
    // Writes the log as a data packet to Folder (made when missing); throws on failure.
    void SaveLogTo(const QString &Folder, const QString &FileName) const;

    // The hooks.
    void DoCreate() override;
    void InitForm() override;
    void BeforeFree() override;
    void FormCloseQuery(bool &CanClose) override;

protected:
    void DoCreateObjects() override;
    void DoCreateActions() override;

private:
    TDMClientTVLO *Session() const;
    TWinMain *MainWindow() const;
    int FindLogRow(int CallId) const;

    quint8 FOperatorState = 0;
    int FStatusImageShown = -1;
    QList<QPixmap> FStatusImages;
    std::unique_ptr<TDataPacket> FLog;
    int FNextId = 1;
    TCallLogModel *FLogModel = nullptr;
    bool FPlaced = false;
};

// The name of a call outcome, empty for an unknown one.
QString CallOutcomeName(int Outcome);

// Constructs the console for the module (its create event included).
TWinSuper *CreateOperatorConsole(TDMPrg *Prg);
// Fills the main window's slots of the console.
void RegisterOperatorConsole(TMainWindowParts &Parts);

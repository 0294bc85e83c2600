// The explorer of the shared file space ("@crewDrive"): the folder tree on the left, the files
// of the current folder on the right, and below them the dialog strip (name box, file-type
// filter, OK and Cancel) or the information line of the browser modes.
//
// The window asks the session for the listing of the whole space and reads it on a thread of
// its own. Three datasets show it: the master copy (TblFileXML), the folders (TblCartelle) and
// the files of the current folder that pass the file-type filter (TblFile); the master copy and
// the file list share one copy of the rows. Nothing is written back from them; every
// file operation is a command of the session.
#pragma once

#include <QAbstractTableModel>
#include <climits>
#include <QHash>
#include <QIcon>
#include <QList>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>

#include "DlgRibbon.h"
#include "SysText.h"
#include "XMLDragDrop.h"

class QAction;
class QComboBox;
class QLabel;
class QLineEdit;
class QMenu;
class QPushButton;
class QSplitter;
class QStackedWidget;
class QStandardItemModel;
class QStatusBar;
class QToolButton;
class QTreeView;
class THtmlLabel;
class TDMClientTVLO;
class TActionList;
class TQSDropFileDropSource;

// The ways the window is used; the layout and the OK button of each are set by the modes.
enum TExplorerMode : quint8 {
    emSaveDialog = 0,
    emExplorer = 1,
    emEmbedded = 2,
    emOpenDialog = 3,
    emDeleteDialog = 4,
    emFoldersOnly = 5,
};

// One row of the listing packet.
struct TExplorerRow
{
    int IdParent = 0;
    int IdFile = 0;
    QString FileName;
    QVariant TipoFile;        // int; null when the packet has none
    qint64 Dimensione = 0;
    qint64 SpazioUsato = 0;
    QVariant DataOraModifica; // TDateTime (double); null when none
    QVariant DataOraReadOnly;
    bool ReadOnly = false;
    bool IsShared = false;
    QString Info;
    // The row's image, worked out when the listing is loaded (-1: none).
    int clcImageIndex = -1;

    int Tipo() const { return TipoFile.isNull() ? 0 : TipoFile.toInt(); }
};

// An in-memory dataset of listing rows: an order, an optional filter, a cursor. While its
// controls are disabled (calls nest), the views bound to it hear of no change; enabling them
// again makes the views catch up.
class TExplorerDataSet : public QObject
{
    Q_OBJECT
public:
    using TLess = std::function<bool(const TExplorerRow &, const TExplorerRow &)>;
    using TFilter = std::function<bool(const TExplorerRow &)>;

    explicit TExplorerDataSet(TLess Order, QObject *Parent = nullptr);

    bool Active() const { return FActive; }
    // Replaces every row, puts them in order (InOrder: they come in it), applies the filter and
    // opens the dataset, the cursor on the first row.
    void Load(const QList<TExplorerRow> &Rows, bool InOrder = false);
    void Close();

    // The filter applies while Filtered is on; Static is a fixed condition always applied.
    TFilter Static;
    TFilter OnFilterRecord;
    // While Filtered is on, the stored rows that may pass it, from the first to before the
    // last (none: all of them).
    std::function<std::pair<int, int>(const QList<TExplorerRow> &)> Candidates;
    bool Filtered() const { return FFiltered; }
    void SetFiltered(bool Value);

    // The rows that pass the filter, in order.
    int RecordCount() const { return int(FView.size()); }
    bool IsEmpty() const { return FView.isEmpty(); }
    const TExplorerRow &Row(int Index) const { return FRows.at(FView.at(Index)); }
    // Every stored row, in order, filter or not.
    const QList<TExplorerRow> &Rows() const { return FRows; }
    // The cursor: -1 when there is no row.
    int RecNo() const { return FCursor; }
    const TExplorerRow *Current() const { return FCursor < 0 ? nullptr : &Row(FCursor); }
    // Moves the cursor (AfterScroll follows when it moved or when Force).
    void MoveTo(int Index, bool Force = false);
    // The first row (of those passing the filter) for which Match holds; false when none.
    bool Locate(const TFilter &Match);
    // Changes a field of every stored row for which Match holds, filter and order kept.
    void Edit(const TFilter &Match, const std::function<void(TExplorerRow &)> &Change);

    std::function<void()> AfterScroll;

    void DisableControls();
    void EnableControls();
    bool ControlsDisabled() const { return FDisabled > 0; }

signals:
    // The rows changed (for views; held back while the controls are disabled).
    void DataChanged();
    // The cursor moved (for views; held back while the controls are disabled).
    void CursorChanged();

private:
    void Rebuild();
    void NotifyData();
    void NotifyCursor();

    TLess FOrder;
    QList<TExplorerRow> FRows;
    QList<int> FView;
    int FCursor = -1;
    bool FActive = false;
    bool FFiltered = false;
    int FDisabled = 0;
    bool FDataPending = false;
    bool FCursorPending = false;
};

class TWinExplorerTVLO;

// The file list's rows: TblFile in the order of the list's sort state.
class TExplorerFileModel : public QAbstractTableModel
{
    Q_OBJECT
public:
    enum TColumn { colNome = 0, colDimensione = 1, colTipo = 2, colData = 3, ColumnCount = 4 };

    TExplorerFileModel(TWinExplorerTVLO *Owner, TExplorerDataSet *Table);

    int rowCount(const QModelIndex &Parent = QModelIndex()) const override;
    int columnCount(const QModelIndex &Parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &Index, int Role = Qt::DisplayRole) const override;
    QVariant headerData(int Section, Qt::Orientation Orientation, int Role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &Index) const override;
    // A click on a header: the owner's sort state follows.
    void sort(int Column, Qt::SortOrder Order = Qt::AscendingOrder) override;

    // The text a cell shows.
    QString DisplayText(int DataSetRow, int Column) const;
    // The dataset row shown in a list row, and back (-1 when none).
    int DataSetRow(int ListRow) const;
    int ListRow(int DataSetRow) const;
    // Orders the rows by the owner's sort state.
    void Resort();
    void Reset();
    // The dataset's rows in the order of the sort state (CompareFileNodes's order).
    QList<int> SortedOrder(quint8 State) const;
    // From this many rows on, a sort runs away from the GUI thread.
    static inline int kSortAwayFrom = 5000;

private:
    TWinExplorerTVLO *FOwner;
    TExplorerDataSet *FTable;
    QList<int> FOrder;
    // The state image and the row's image drawn side by side, by the pair of indexes.
    mutable QHash<int, QPixmap> FDecorations;
};

class TWinExplorerTVLO : public TDialogRibbon
{
    Q_OBJECT
public:
    // The window without owner, for the session, in that mode, to open at that path.
    static TWinExplorerTVLO *CreateExplorer(TDMClientTVLO *Session, TExplorerMode Mode, const QString &InitialPath);
    TWinExplorerTVLO(TDMClientTVLO *Session, TExplorerMode Mode, const QString &InitialPath);
    ~TWinExplorerTVLO() override;

    // ---- controls ----
    QWidget *PnlTop;
    QLabel *HTMLblTitle;
    QLabel *ImgWorkSpace;
    QLabel *ImgTavelo;
    QLabel *LblWorkSpace;
    QToolButton *BtnVisualizza;
    QToolButton *BtnNuovaCartella;
    QToolButton *BtnRefresh;
    QSplitter *SplExplorer;
    QWidget *PnlCartelle;
    QTreeView *DBTvCartelle;
    QWidget *PnlFile;
    QTreeView *DBTvFile;
    QStackedWidget *PgCntrl;
    QWidget *TsDialog;
    QWidget *TsExplorer;
    QPushButton *BtnSpazioWeb;
    QPushButton *BtnSpazioCondiviso;
    QWidget *PnlBtnExplorer;
    QLineEdit *EdNomeFile;
    QComboBox *FilterComboBox;
    QPushButton *BtnOk;
    QPushButton *BtnAnnulla;
    QStatusBar *StatusBar;
    QToolButton *SBtnExplorer;
    THtmlLabel *HTMLInfoStatus;
    QPushButton *BtnIndietro;
    QPushButton *BtnSuperiore;

    QAction *actIndietro;
    QAction *actAvanti;
    QAction *actNuovaCartella;
    QAction *actRinomina;
    QAction *actElimina;
    QAction *actSharedFolder;
    QAction *actRefresh;
    // The window's actions with their enabling rules.
    TActionList *ActionList;
    // The context menu of the two trees and its items.
    QMenu *MenuCartellaFile;
    QAction *advBtnNuovaCartella;
    QAction *advBtnElimina;
    QAction *advBtnRinomina;
    QAction *mnSeparator;
    QAction *mnPermessi;

    // ---- datasets ----
    TExplorerDataSet TblFileXML;
    TExplorerDataSet TblCartelle;
    TExplorerDataSet TblFile;
    QStandardItemModel *FolderModel() const { return FFolderModel; }
    TExplorerFileModel *FileModel() const { return FFileModel; }

    // ---- images ----
    // The images of the rows; 16 fixed ones, then one for each file extension met.
    QList<QIcon> ImgLsFile;
    static constexpr int FixedImageCount = 16;
    static constexpr int imgBeyond = 3, imgRoot = 8, imgFolder = 9, imgFree = 11, imgInUse = 12,
                         imgCrewNet = 13, imgShared = 14;
    // The upper-case extension (with its dot) of each image added, and its index.
    const QHash<QString, int> &ExtensionImages() const { return FExtensionImages; }
    // The calculated fields of a row.
    int StatoImage(const TExplorerRow &Row) const { return Row.ReadOnly ? imgInUse : imgFree; }
    // The image of a row by its kind, fetching the image of a new file extension.
    int ImageIndex(const TExplorerRow &Row);
    // The image of a loaded row as the views show it: -1 none, beyond the list 3.
    int ImageIndexOf(const TExplorerRow &Row) const;
    QString DisplayFileName(const TExplorerRow &Row) const;

    // ---- state ----
    QString CurrentPath;
    QString FileName;
    TExplorerMode Mode;
    QString Filter;
    QString DefaultExt;
    QList<int> FolderHistory;
    QWidget *MenuTree = nullptr;
    QString UserCaption;
    int SharedRootId = -1;
    QString InitialPath;
    bool Fetched = false;
    bool Loading() const { return FLoading; }
    TDMClientTVLO *Session() const { return FSession; }

    // ---- operations ----
    void LoadListing();
    // After an operation in a folder of the space (its path): only that folder and what is
    // below it are listed again and take the place of what the window held of them. The
    // listing of an administrator, and one that has none of the folder, is loaded whole.
    void LoadListing(const QString &ChangedFolder);
    // The rows of a listing text (as the listing command gives it) into the three datasets;
    // a text that is no listing says so and cancels the window. With ChangedFolder (an IdFile
    // of the listing held), the text is the listing of that folder, which replaces it.
    void ApplyListing(const QString &Listing, int ChangedFolder = -1);
    void ReloadAndLocate(const QString &Path);
    // The same after an operation in the folder ChangedFolder (a path): that folder is listed.
    void ReloadAndLocate(const QString &Path, const QString &ChangedFolder);
    // The session heard that a folder that this user sees changed (its path): once the window
    // is idle (no box or dialog over it, no drag, no call waiting), the folder is listed again
    // if the window holds it, keeping the current folder, or its nearest folder that is left,
    // and file. The focus stays where it is.
    void FileSpaceChanged(const QString &Folder);
    void FollowChanges();
    // The IdFile of the folder of a path as the window holds it; -1 when it holds none.
    int FolderIdOfPath(const QString &Path) const;
    void RefilterFiles();
    void LocatePath(const QString &Path);
    void GoToPersonalFolder();
    void GoToSharedFolder();
    QString FolderPath(int IdFile) const;
    bool IsInContactGroupArea() const;
    quint8 GetSortState() const;
    void SetSortState(quint8 State);
    void ShowFocusedFileName();
    bool HasSelectableFiles() const;
    void ResetSplitCursor();
    int ExplorerMessageBox(const QString &Text, const QString &Caption, unsigned Flags);
    // Filter := the filter string ("text|mask|text|mask..."), every file when it is blank;
    // its entries go into the filter box, the first one selected.
    void SetFilter(const QString &FilterText);
    // The mask of the selected filter entry.
    QString SelectedMask() const;

    // The mode and the layout that goes with it: the page of the bottom strip, the name box
    // read-only in the open and delete dialogs, only the folder tree in the folders mode.
    void SetMode(TExplorerMode Value);
    void ApplyMode();
    // BtnOk enabled exactly when there is something to choose and a name is typed.
    void SetItemEdNomeFile();
    // FileName and the name box := Name.
    void SetFileName(const QString &Name);

    // The show: the listing loaded, then the initial path made current (once).
    void FormShow();

    // ---- dialog acceptance and file operations ----
    // OK of the save dialog: the typed name (with the default extension) in the current folder.
    void AcceptSave();
    // Whether Name may be saved in the folder: an existing row of that name (a file or a
    // folder) must not be in use and the user must agree to replace it; the name must be valid.
    // With NamedRefusal a refused name is told under the name itself (one file of several).
    bool AcceptSaveName(int Folder, const QString &Name, bool NamedRefusal = false);
    // OK of the open dialog.
    void AcceptOpen();
    // The delete flow for the menu tree's current row: mrYes when something was deleted,
    // mrNo otherwise.
    int DeleteSelected();
    // The characters a name of the space may hold: letters A-Z and a-z, digits, blank, round
    // brackets, "-", "_" and "."; an empty name is invalid without message.
    static bool IsValidFileName(const QString &Name, bool ShowMessage);
    void BtnOkClick();
    void DBTvFileDblClick();
    void actNuovaCartellaExecute();
    void actRinominaExecute();
    void actEliminaExecute() { DeleteSelected(); }
    void actSharedFolderExecute();
    void actRefreshExecute() { ReloadAndLocate(CurrentPath); }
    void actNuovaCartellaUpdate(QAction *Sender);
    void actRinominaUpdate(QAction *Sender);
    void actEliminaUpdate(QAction *Sender);
    void actSharedFolderUpdate(QAction *Sender);
    // A right-button press at Pos (in Tree's viewport coordinates): the node there becomes the
    // focused one, Tree becomes the menu tree and the context menu opens at the point.
    void TreeMouseDown(QTreeView *Tree, const QPoint &Pos);
    void MenuCartellaFilePopup();
    // The dataset that the menu tree shows.
    TExplorerDataSet &MenuDataSet();
    bool CanEditMenuRow();

    // ---- handlers ----
    void SetItemTvCartelle();
    void TblFileAfterScroll();
    bool TblFileFilterRecord(const TExplorerRow &Row) const;
    QString TblFileDimensioneGetText(const TExplorerRow &Row) const;
    void DBTvFileFocusedNodeChanged();
    void DBTvFileClick();
    void BtnSpazioWebClick() { GoToPersonalFolder(); }
    void BtnSpazioCondivisoClick() { GoToSharedFolder(); }
    // The status bar's panel texts.
    QString StatusPanelText(int Panel) const;

    // ---- drag and drop with the desktop ----
    // The drop target of the file panel (files dropped from the desktop).
    TQSDropTarget *QSDropTarget = nullptr;
    // The drag source of the file list, made anew at every show.
    TQSDropFileDropSource *FileDragSource() const { return FFileDragSource; }
    void CreateFileDragSource();
    // The drag source follows the file list only while the window is the active one.
    void FormActivate();
    void FormDeactivate();
    void FreeDragDrop();
    void FileDropSourceStartDrag(const TShiftState &Shift, bool &BeginDrag);
    // The drop target asks for the dragged file: it is there since the drag began.
    void OnGetDataFile(QObject *Sender, bool &Continue);
    // The drag's loop is over: the temporary copy goes once its life time has passed; a name
    // the copy had to take in place of the document's is told.
    void OnAfterDataFile(QObject *Sender);
    // How long the temporary copy of a dragged file outlives its drag (or its download, when
    // that came later), in milliseconds. Copies left go when the program ends.
    static inline int DragCopyLifeMs = 60000;
    void QSDropTargetSetFormatAccept(QObject *Sender, QObject *Source, QObject *Target, TQSDragType DragMode,
                                     const TShiftState &Shift, bool &AcceptDrag, TQSClpbrdFormats &aClpbrdFmat);
    qint32 QSDropTargetDragEnter(QObject *Sender, QObject *Target, QObject *Source, const QMimeData *dataObj,
                                 const TShiftState &Shift, const QPoint &pt, TQSDropEffects &Effects,
                                 TQSClpbrdFormats &aClpbrdFmat);
    qint32 QSDropTargetDragOver(QObject *Sender, QObject *Target, QObject *Source, const TShiftState &Shift,
                                const QPoint &pt, TQSDropEffects &Effects, const TQSFormatEtc &formatetc, int IDXFmt);
    qint32 QSDropTargetDrop(const QMimeData *dataObj, const TShiftState &Shift, const QPoint &pt,
                            TQSDropEffects &Effects);
    // A drop of desktop files: each is uploaded into the current folder.
    void QSDropTargetDropXML(QObject *Sender, QObject *Target, QObject *Source, const TQSFormatEtc &formatetc,
                             QString &aXMLString, int IDXFmt, const TQSDropEffects &Effects);

protected:
    bool event(QEvent *Event) override;
    void showEvent(QShowEvent *Event) override;
    void hideEvent(QHideEvent *Event) override;
    void mouseMoveEvent(QMouseEvent *Event) override;
    bool eventFilter(QObject *Watched, QEvent *Event) override;

private:
    void BuildControls();
    void DisableAll();
    void EnableAll();
    void RebuildFolderTree();
    void SyncFolderTree();
    void SyncFileList();
    // The file list's columns as wide as their texts and titles; the name column also takes
    // the width that the list has left (FitNameColumn alone, when only the list's width changed).
    void FitFileColumns();
    void FitNameColumn();
    void FolderNodeChanged();
    void FileNodeChanged();
    bool LocateFolder(const TExplorerDataSet::TFilter &Match);
    void BuildOperations();
    // The screen point that puts Dialog at the middle of this window.
    QPoint DialogPlace(QWidget *Dialog) const;

    TDMClientTVLO *FSession;
    // The width that the names of the shown files need, measured by FitFileColumns.
    int FNameColumnNeed = 0;
    QStandardItemModel *FFolderModel;
    TExplorerFileModel *FFileModel;
    QLabel *FStatusPanels[3];
    QHash<QString, int> FExtensionImages;
    QHash<int, int> FXmlIndex;
    quint8 FSortState = 0;
    bool FResortPending = false;
    bool FLoading = false;
    bool FSyncing = false;
    int FShownFolderId = INT_MIN;
    // The folders the service said changed, not yet listed again.
    QStringList FChangedFolders;
    QTimer *FFollowTimer = nullptr;
    // A listing is loaded or applied (its steps let events through): no other may start.
    int FReloading = 0;
    // Drag and drop.
    void UploadDroppedFile(const QString &LocalFile, bool OneOfSeveral);
    TQSDropFileDropSource *FFileDragSource = nullptr;
    // Downloads the document of a drag to its copy, before the drag begins, the wait window
    // shown; a lock taken only by the copy is let go. False (the session told why) when failed.
    bool FetchDraggedFile(const QString &Remote, const QString &Local, bool InUse);
    // The file of the last drag, taken from the row under the pointer at its start.
    QString FDragFileName;
    QString FDragRemotePath;
    QString FDragLocalFile;
    // What the user is told after the drag about the copy's name; empty when nothing.
    QString FDragNotice;
    // The local files of the drop in progress.
    QStringList FDroppedFiles;
};

// The file-name part of a path of the space: the text after its last "\" or ":".
QString RemoteFilePart(const QString &Path);
// The size text of a number of bytes: "Bytes" below 1024, then "KB", "MB", "GB".
QString FormatFileSize(double Size);
// The comparator of the file-list sort while Window sorts its list (0 when Window is null,
// when A and B are the same row or when the state is 0); A and B are rows of TblFile.
int CompareFileNodes(const TWinExplorerTVLO *Window, quint8 State, int A, int B);
// Whether the whole text (or, with AllowPrefix, a beginning of a match) matches the expression;
// false for an expression that does not compile.
bool RegExprMatch(const QString &Text, const QString &Expression, bool AllowPrefix);
// The icon that the desktop associates with a file name, by its type; false when it has none.
bool GetFileTypeIcon(QIcon &Icon, const QString &Name);
// Replaces the look-up of GetFileTypeIcon (nullptr: the desktop's); returns the one before.
using TFileTypeIconLookup = std::function<bool(QIcon &Icon, const QString &Name)>;
TFileTypeIconLookup SetFileTypeIconLookup(TFileTypeIconLookup Lookup);
// The temporary folder, and the same with a trailing separator.
QString GetTempPathString();
QString GetTempDirectory();
// The folder of the temporary copies of dragged files, with a trailing separator: this
// process's own in the user's folder of them (both mode 0700) in the user's runtime folder, made
// when missing; empty when it cannot be had.
QString GetDragCopyDirectory();
// Removes the copies that programs now gone left in the user's folder of them (at start).
void RemoveDragCopyLeftovers();
// True when the file exists; otherwise creates it empty and answers whether it exists now.
bool EnsureFileExists(const QString &Name);
// The long form of a local path: absolute and clean. Throws std::runtime_error
// ("Error ShortToLongFileName") for a path that names no existing file.
QString ShortToLongFileName(const QString &Path);

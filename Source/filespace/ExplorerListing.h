// The explorer's listing, read away from the window: the rows of a listing packet, and what
// the window needs of them, worked out on a thread of their own so that the window only
// takes the result.
#pragma once

#include <QHash>
#include <QList>
#include <QString>
#include <QVector>

#include "WExplorerTVLO.h"

// The rows of a listing text (the listing command's parameter) in the packet's order. Raises
// Exception for a text that is no listing ("Campo mancante: ..." when one of IdParent, IdFile,
// FileName and TipoFile is not declared).
QList<TExplorerRow> ReadListingRows(const QString &Listing);

// The upper-case extension (with its dot) that finds a file row's image.
QString ExtensionKey(const QString &FileName);

// The file extensions of a listing whose images are not known yet, in the order in which the
// rows first name them, each with its rows in the packet's order.
struct TNewExtensions
{
    QStringList Keys;
    QList<QList<int>> Rows;
};
TNewExtensions FindNewExtensions(const QList<TExplorerRow> &Rows, const QHash<QString, int> &Known);

// The rows held (in the order "IdParent; ...") with what they held below the folder Folder
// replaced by Part, the listing of that folder: the rows on the way to it, the folder itself
// and everything below it. The held rows come first, in their order.
QList<TExplorerRow> MergeFolderRows(const QList<TExplorerRow> &Held, QList<TExplorerRow> Part, int Folder);

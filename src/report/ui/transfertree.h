#pragma once

#include "report/reporter.h"

#include <QHash>
#include <QMetaType>
#include <QTreeWidget>

class QPainter;

// The record each node of the transfer tree carries. Widths are measured once, when the node is
// filled, so painting and size hints never measure text.
struct TransferNodeData {
    QString DisplayName;          // package: its file name; file: its path below the package folder
    QString LocalPath;            // package: its folder with a trailing "/"; file: the full local path
    QString RemotePath;           // package: empty; file: the path on the device
    qint32 LocalColumnWidth = 0;  // package: drawn width of DisplayName; file: of LocalPath
    qint32 RemoteColumnWidth = 0; // drawn width of RemotePath
    qint32 Progress = 0;          // percent; files only
};
Q_DECLARE_METATYPE(TransferNodeData)

// The transfer tree "logtree": package nodes and, below them, one node per file with its progress.
class TransferTree : public QTreeWidget {
    Q_OBJECT
public:
    enum Role {
        NodeDataRole = Qt::UserRole + 1, // TransferNodeData, on column 0
        FileIndexRole,                   // index in TPaths::LocalFiles; -1 for a package node
    };
    enum Column { LocalColumn = 0, RemoteColumn = 1, ProgressColumn = 2 };

    explicit TransferTree(QWidget *parent = nullptr);

    void ClearTree();
    void AddPackageNode(const QString &fileName, const QString &localFolder);
    void AddFileNodes(const TransferPlan &plan);
    void ExpandTree();
    void SetCurrentUploadNode(int fileIndex);
    void ShowUploadProgress(int pctDone);
    void DeleteFileNode(int fileIndex);

    QTreeWidgetItem *CurrentUploadNode() const { return m_current; }
    QTreeWidgetItem *FileNode(int fileIndex) const { return m_fileNodes.value(fileIndex); }
    static TransferNodeData NodeData(const QTreeWidgetItem *node);

    // Paints one cell of a node: cell is the whole cell, content the part right of the indentation
    // and the expand button.
    static void logtreeDrawNode(QPainter &painter, const QRect &cell, const QRect &content, int column,
                                const TransferNodeData &data, bool fileNode);
    // The progress bar of a file: nothing for 0, else a frame, a bar and "p%". Pixel exact.
    static void DrawProgressCell(QPainter &painter, const QRect &cell, const QRect &content, int p);
    // The content width of a node in a column; proposedWidth is what the tree would use.
    static int logtreeGetNodeWidth(const TransferNodeData &data, int column, int proposedWidth);

protected:
    bool viewportEvent(QEvent *event) override;

private:
    void FitAutoSizeColumn();
    void KeepMinimumWidth(int column, int newSize);

    QTreeWidgetItem *m_current = nullptr;
    QHash<int, QTreeWidgetItem *> m_fileNodes;
};

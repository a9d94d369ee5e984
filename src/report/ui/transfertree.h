#pragma once

#include "report/reporter.h"

#include <QTreeWidget>

// The transfer tree "logtree": package nodes and, below them, one node per file with its progress.
class TransferTree : public QTreeWidget {
    Q_OBJECT
public:
    explicit TransferTree(QWidget *parent = nullptr);

    void ClearTree();
    void AddPackageNode(const QString &fileName, const QString &localFolder);
    void AddFileNodes(const TPaths &paths);
    void ExpandTree();
    void SetCurrentUploadNode(int fileIndex);
    void ShowUploadProgress(int pctDone);
    void DeleteFileNode(int fileIndex);
};

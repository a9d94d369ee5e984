#pragma once

#include "report/reporter.h"

#include <QList>
#include <QString>

#include <QList>

// The transfer tree's content as plain data: which files stand under which package node.
// The tree widget and the upload job both use it, so the job uploads exactly what the tree shows.
struct TransferFileNode {
    int fileIndex = -1;  // index in TPaths::LocalFiles / RemoteFiles
    QString displayName; // path below the package folder
    QString localPath;
    QString remotePath;
};

struct TransferPackageNode {
    QString displayName; // the package's file name
    QString localFolder; // with a trailing "/"
    QList<TransferFileNode> files;
};

// A package node collects exactly its own files: an IPA node (any name not ending in ".deb") the
// non-DEB files below its folder, compared on whole path components; a DEB node only its own DEB file
// (folder + name, listed in DebPackages). A file is collected by the first node that claims it.
// Each listed file ends up under at most one node, so it is shown and uploaded once. Any files the
// nodes held before are replaced.
void FillTransferNodes(QList<TransferPackageNode> &packages, const TPaths &paths);

// The transfer of one job, computed once from the staged packages: the job's lists, and the package
// nodes in upload order with the files each one uploads. The tree draws exactly this; the job uploads
// its files in this order.
struct TransferPlan {
    TPaths paths;
    QList<TransferPackageNode> packages;
};

// packages: the nodes in the order they were staged (their files are filled in here).
TransferPlan MakeTransferPlan(QList<TransferPackageNode> packages, const TPaths &paths);

// A package node is a DEB node when its name ends in ".deb", in any letter case.
bool IsDebPackageName(const QString &fileName);

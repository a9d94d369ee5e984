/*
 * Shares a job's listed files among the staged package nodes so that each file index lands under
 * at most one node, and pairs the result with the job's lists as a TransferPlan. FillTransferNodes
 * walks the nodes in their given order, keeping one claimed flag per index, so an earlier node
 * takes a file before a later node can.
 */
#include "report/transferplan.h"

#include "base/packagekind.h"

#include <QSet>

bool IsDebPackageName(const QString &fileName)
{
    return KindOf(fileName) == PackageKind::Deb;
}

namespace {

// For example, "/tmp/a" becomes "/tmp/a/", while an empty folder stays empty so that the caller
// can skip it.
QString WithTrailingSlash(const QString &folder)
{
    if (folder.isEmpty() || folder.endsWith(QLatin1Char('/')))
        return folder;
    return folder + QLatin1Char('/');
}

TransferFileNode MakeFileNode(int index, const QString &folder, const TPaths &paths)
{
    TransferFileNode node;
    node.fileIndex = index;
    node.localPath = paths.LocalFiles.at(index);
    node.remotePath = paths.RemoteFiles.at(index);
    // With the folder "/tmp/a/" and the local path "/tmp/a/Payload/x", the name shown is
    // "Payload/x".
    node.displayName = node.localPath.mid(folder.size());
    return node;
}

} // namespace

TransferPlan MakeTransferPlan(QList<TransferPackageNode> packages, const TPaths &paths)
{
    FillTransferNodes(packages, paths);
    return TransferPlan{paths, std::move(packages)};
}

void FillTransferNodes(QList<TransferPackageNode> &packages, const TPaths &paths)
{
    // An entry without a device path has nowhere to go, so it is never planned.
    const int count = int(std::min(paths.LocalFiles.size(), paths.RemoteFiles.size()));
    const QSet<QString> debRemotes(paths.DebPackages.cbegin(), paths.DebPackages.cend());
    QList<bool> claimed(count, false);

    for (TransferPackageNode &package : packages) {
        package.files.clear();
        const QString folder = WithTrailingSlash(package.localFolder);

        if (IsDebPackageName(package.displayName)) {
            // The package's own file only, once, even when the same file is listed twice.
            const QString own = folder + package.displayName;
            for (int i = 0; i < count; ++i) {
                // A DEB node takes an index only when the local path is exactly folder + name and
                // the remote path is listed in DebPackages; it stops at the first such index.
                if (!claimed.at(i) && paths.LocalFiles.at(i) == own && debRemotes.contains(paths.RemoteFiles.at(i))) {
                    claimed[i] = true;
                    package.files << MakeFileNode(i, folder, paths);
                    break;
                }
            }
            continue;
        }

        // An empty folder would make every absolute path look like a member.
        if (folder.isEmpty())
            continue;
        for (int i = 0; i < count; ++i) {
            const QString &local = paths.LocalFiles.at(i);
            // The length test keeps out the folder path itself. Because the folder ends in '/',
            // "/tmp/ab/x" is not taken by "/tmp/a/", and files bound for a DEB remote path are
            // left for the DEB nodes.
            if (claimed.at(i) || local.size() <= folder.size() || !local.startsWith(folder)
                || debRemotes.contains(paths.RemoteFiles.at(i)))
                continue;
            claimed[i] = true;
            package.files << MakeFileNode(i, folder, paths);
        }
    }
}

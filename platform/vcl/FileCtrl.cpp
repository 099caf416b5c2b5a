/*
 * Carries out SelectDirectory. The start folder is first tested for existence. Then either the
 * installed test hook or a modal Qt folder-tree dialog gives the answer, and the chosen native
 * folder is turned back into the program's drive-letter form. Drives come from MapPath, which is
 * tried for each letter from A to Z.
 */
#include "vcl/FileCtrl.h"

#include <QDialog>
#include <QDialogButtonBox>
#include <QFileSystemModel>
#include <QHeaderView>
#include <QLabel>
#include <QTreeView>
#include <QVBoxLayout>

#include "rtl/CodePage.h"
#include "rtl/NativePath.h"
#include "rtl/SysUtils.h"
#include "rtl/TestHook.h"
#include "vcl/Controls.h"
#include "vcl/QtBridge.h"

namespace {

// Process-wide and empty unless a test has installed a hook. SelectDirectory reads it once per
// call.
TTestHook<bool(const TSelectDirectoryRequest&, UnicodeString&)> g_hook;

// A native folder as the program writes paths: below a mapped drive it gets the drive's letter
// and "\" separators; elsewhere, or when its names below the drive hold a ":", it stays a native
// absolute path.
UnicodeString ToProgramPath(const std::string& native) {
    // The longest mapped root that contains the folder wins. If C: maps to "/" and D: maps to
    // "/home/u", then "/home/u/docs" gives "D:\docs" and "/etc" gives "C:\etc".
    std::string bestRoot;
    char16_t bestDrive = 0;
    for (char16_t d = u'A'; d <= u'Z'; ++d) {
        std::string root;
        DWORD error = 0;
        if (!MapPath(UnicodeString{d, u':', u'\\'}, root, error))
            continue;
        // Trailing slashes are dropped, except for "/" itself, so "/mnt/d/" is compared as
        // "/mnt/d".
        while (root.size() > 1 && root.back() == '/')
            root.pop_back();
        // The containment must end at a separator, so "/mnt/data" does not count as inside
        // "/mnt/d".
        const bool inside = native == root ||
                            (native.compare(0, root.size(), root) == 0 && (root == "/" || native[root.size()] == '/'));
        if (inside && root.size() > bestRoot.size()) {
            bestRoot = root;
            bestDrive = d;
        }
    }
    if (!bestDrive)
        return Utf8ToUtf16(native);
    // For the root "/", the rest is the whole path, leading "/" included. For any other root, the
    // rest is empty or starts with "/".
    const std::string rest = native.substr(bestRoot == "/" ? 0 : bestRoot.size());
    // Behind a drive prefix a ":" would be refused as a second drive; as a native absolute path
    // the folder maps back to itself.
    if (rest.find(':') != std::string::npos)
        return Utf8ToUtf16(native);
    UnicodeString out{bestDrive, u':'};
    for (char16_t c : Utf8ToUtf16(rest))
        out += c == u'/' ? u'\\' : c;
    // A folder equal to the drive's root gives just "D:" here, so the separator is added to make
    // it "D:\".
    if (out.size() == 2)
        out += u'\\';
    return out;
}

bool RunDialog(const TSelectDirectoryRequest& request, UnicodeString& chosen) {
    // The dialog's child widgets are owned through its layout and the model through the dialog, so
    // all of them go when the dialog leaves scope.
    QDialog dialog(request.parent ? request.parent->Widget() : nullptr);
    dialog.setWindowTitle(QString::fromUtf8("Обзор папок"));
    dialog.setModal(true);
    dialog.setSizeGripEnabled(true);
    auto* layout = new QVBoxLayout(&dialog);
    auto* caption = new QLabel(ToQString(request.caption));
    caption->setWordWrap(true);
    layout->addWidget(caption);
    auto* model = new QFileSystemModel(&dialog);
    // Only folders and drives are listed, without "." and "..".
    model->setFilter(QDir::Dirs | QDir::NoDotAndDotDot | QDir::Drives);
    model->setReadOnly(true);
    model->setRootPath(QStringLiteral("/"));
    auto* tree = new QTreeView;
    tree->setModel(model);
    // Only the name column stays visible.
    for (int column = 1; column < model->columnCount(); ++column)
        tree->hideColumn(column);
    tree->header()->hide();
    layout->addWidget(tree);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QObject::connect(buttons, &QDialogButtonBox::accepted, &dialog, &QDialog::accept);
    QObject::connect(buttons, &QDialogButtonBox::rejected, &dialog, &QDialog::reject);
    layout->addWidget(buttons);
    if (!request.startFolder.empty()) {
        std::string native;
        DWORD error = 0;
        // A start folder that MapPath cannot map leaves the tree with nothing selected.
        if (MapPath(request.startFolder, native, error)) {
            const QModelIndex index = model->index(QString::fromStdString(native));
            tree->setCurrentIndex(index);
            tree->scrollTo(index);
        }
    }
    dialog.resize(360, 420);
    if (dialog.exec() != QDialog::Accepted)
        return false;
    const QModelIndex current = tree->currentIndex();
    // OK pressed with nothing selected is treated the same as Cancel.
    if (!current.isValid())
        return false;
    chosen = ToProgramPath(model->filePath(current).toStdString());
    return true;
}

} // namespace

void SetSelectDirectoryHook(std::function<bool(const TSelectDirectoryRequest&, UnicodeString&)> hook) {
    g_hook.Set(std::move(hook));
}

bool SelectDirectory(const UnicodeString& caption, const UnicodeString& root, UnicodeString& directory,
                     TSelectDirExtOpts options, TWinControl* parent) {
    if (!DirectoryExists(directory))
        directory.clear();
    TSelectDirectoryRequest request{caption, root, directory, options, parent};
    // The hook is taken once as a local copy, so this whole call uses one answer source.
    const std::function<bool(const TSelectDirectoryRequest&, UnicodeString&)> hook = g_hook.Get();
    UnicodeString chosen;
    const bool ok = hook ? hook(request, chosen) : RunDialog(request, chosen);
    // On false, directory keeps the value it came in with, which may have been emptied above.
    if (ok)
        directory = chosen;
    return ok;
}

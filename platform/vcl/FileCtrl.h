// The folder-selection dialog.
#pragma once

#include <functional>

#include "rtl/System.h"

class TWinControl;

enum TSelectDirExtOpt : unsigned { sdNewUI = 8 };
using TSelectDirExtOpts = unsigned;

// Shows the folder browser, modal and owned by parent, with caption above the folder tree.
// directory goes in as the start folder (emptied first when it is not an existing folder) and
// comes out as the chosen folder when the result is true. root and options are ignored: the
// dialog always shows the whole file system, without an edit box or a new-folder button; they
// reach the test hook's request as given.
bool SelectDirectory(const UnicodeString& caption, const UnicodeString& root, UnicodeString& directory,
                     TSelectDirExtOpts options, TWinControl* parent);

struct TSelectDirectoryRequest {
    UnicodeString caption;
    UnicodeString root;
    UnicodeString startFolder; // after the existence test
    TSelectDirExtOpts options = 0;
    TWinControl* parent = nullptr;
};

// Test seam: the hook answers instead of the dialog (true and chosen = OK). Empty restores it.
void SetSelectDirectoryHook(std::function<bool(const TSelectDirectoryRequest&, UnicodeString& chosen)> hook);

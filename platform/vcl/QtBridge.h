// Layer-internal helpers between the class library's types and Qt's.
#pragma once

#include <QColor>
#include <QFont>
#include <QString>

#include "rtl/System.h"
#include "vcl/Controls.h"

inline QString ToQString(const UnicodeString& s) {
    return QString::fromUtf16(s.data(), static_cast<qsizetype>(s.size()));
}

inline UnicodeString FromQString(const QString& s) {
    return UnicodeString(reinterpret_cast<const char16_t*>(s.utf16()), static_cast<std::size_t>(s.size()));
}

// A class-library colour as Qt draws it; system colours come from the application's palette.
QColor ToQColor(TColor color);
QFont ToQFont(const TFont& font);

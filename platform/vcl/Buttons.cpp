#include "vcl/Buttons.h"

#include <QImage>
#include <QPixmap>
#include <QToolButton>

#include "vcl/FormReader.h"
#include "vcl/QtBridge.h"

TSpeedButton::TSpeedButton(TComponent* owner) : TControl(owner, new QToolButton) {
    auto* button = static_cast<QToolButton*>(Widget());
    button->setFocusPolicy(Qt::NoFocus);
    button->setToolButtonStyle(Qt::ToolButtonIconOnly);
    QObject::connect(button, &QToolButton::clicked, button, [this] { Click(); });
}

bool TSpeedButton::SetProperty(const std::string& name, const TDfmValue& v) {
    if (name == "Glyph.Data") {
        if (v.kind != TDfmValue::Binary) throw EParserError(u"binary data expected");
        const std::string& data = v.binary;
        if (data.size() < 4) throw EParserError(u"glyph data without its length");
        const std::uint32_t length = static_cast<unsigned char>(data[0]) | static_cast<unsigned char>(data[1]) << 8 |
                                     static_cast<unsigned char>(data[2]) << 16 |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(data[3])) << 24;
        if (length != data.size() - 4) throw EParserError(u"glyph length does not match its data");
        m_glyph = data.substr(4);
        QImage image = QImage::fromData(reinterpret_cast<const uchar*>(m_glyph.data()),
                                        static_cast<int>(m_glyph.size()), "BMP");
        if (image.isNull()) throw EParserError(u"the glyph is not a bitmap");
        image = image.convertToFormat(QImage::Format_ARGB32);
        // The bottom-left pixel's colour is the glyph's transparent colour.
        const QRgb transparent = image.pixel(0, image.height() - 1);
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixel(x, y) == transparent) image.setPixel(x, y, qRgba(0, 0, 0, 0));
        auto* button = static_cast<QToolButton*>(Widget());
        button->setIcon(QIcon(QPixmap::fromImage(image)));
        button->setIconSize(image.size());
    } else if (name == "Flat") {
        static_cast<QToolButton*>(Widget())->setAutoRaise(v.AsBoolean());
    } else {
        return TControl::SetProperty(name, v);
    }
    return true;
}

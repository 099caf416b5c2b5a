/*
 * Wraps a Qt button, which paints its own bevel and a centred glyph, in a TSpeedButton control
 * that turns the widget's clicked signal into Click. TSpeedButton reads two properties from form
 * data. Glyph.Data arrives as a length-prefixed bitmap file, and its bottom-left colour is made
 * transparent before the pixmap is stored on the widget and repainted. Flat leaves the bevel off
 * except while the mouse is over the button.
 */
#include "vcl/Buttons.h"

#include <QAbstractButton>
#include <QImage>
#include <QPixmap>
#include <QStyleOptionButton>
#include <QStylePainter>

#include "rtl/SysUtils.h"
#include "vcl/FormReader.h"
#include "vcl/QtBridge.h"

// A button face with the glyph centred at its own size: a style's tool button would shrink a
// 16-pixel glyph to fit its margins in a 21-pixel button.
class TSpeedButtonWidget : public QAbstractButton {
public:
    // With no focus policy the button never takes keyboard focus, by click or by tab.
    TSpeedButtonWidget() { setFocusPolicy(Qt::NoFocus); }
    QPixmap glyph;
    bool flat = false;
    QSize sizeHint() const override { return {32, 21}; }

protected:
    void paintEvent(QPaintEvent*) override {
        QStylePainter painter(this);
        QStyleOptionButton option;
        option.initFrom(this);
        // The state is sunken while the button is pressed and raised otherwise, and the bevel
        // drawing reads it.
        option.state |= isDown() ? QStyle::State_Sunken : QStyle::State_Raised;
        if (!flat || underMouse())
            painter.drawControl(QStyle::CE_PushButtonBevel, option);
        if (glyph.isNull())
            return;
        // While pressed, the glyph moves one pixel right and down. Example: a 16x16 glyph in a
        // 32x21 button is drawn at (8, 2), or at (9, 3) when pressed.
        const int shift = isDown() ? 1 : 0;
        painter.drawPixmap((width() - glyph.width()) / 2 + shift, (height() - glyph.height()) / 2 + shift, glyph);
    }
};

TSpeedButton::TSpeedButton(TComponent* owner) : TControl(owner, new TSpeedButtonWidget) {
    auto* button = static_cast<TSpeedButtonWidget*>(Widget());
    // The widget is the connection's context, so the connection ends when the widget is destroyed.
    QObject::connect(button, &QAbstractButton::clicked, button, [this] { Click(); });
}

bool TSpeedButton::SetProperty(const std::string& name, const TDfmValue& v) {
    if (name == "Glyph.Data") {
        if (v.kind != TDfmValue::Binary)
            throw EParserError(u"binary data expected");
        const std::string& data = v.binary;
        if (data.size() < 4)
            throw EParserError(u"glyph data without its length");
        // The length is little-endian 32-bit. Bytes 36 01 00 00 give 310, so the value must hold
        // 314 bytes in all.
        const std::uint32_t length = static_cast<unsigned char>(data[0]) | static_cast<unsigned char>(data[1]) << 8 |
                                     static_cast<unsigned char>(data[2]) << 16 |
                                     static_cast<std::uint32_t>(static_cast<unsigned char>(data[3])) << 24;
        if (length != data.size() - 4)
            throw EParserError(u"glyph length does not match its data");
        // The glyph's bitmap file follows its length.
        QImage image =
            QImage::fromData(reinterpret_cast<const uchar*>(data.data() + 4), static_cast<int>(data.size() - 4), "BMP");
        if (image.isNull())
            throw EParserError(u"the glyph is not a bitmap");
        image = image.convertToFormat(QImage::Format_ARGB32);
        // The bottom-left pixel's colour is the glyph's transparent colour.
        const QRgb transparent = image.pixel(0, image.height() - 1);
        // Every pixel of exactly that colour becomes fully transparent; the ARGB32 conversion
        // above gives the image the alpha channel this needs.
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x)
                if (image.pixel(x, y) == transparent)
                    image.setPixel(x, y, qRgba(0, 0, 0, 0));
        auto* button = static_cast<TSpeedButtonWidget*>(Widget());
        button->glyph = QPixmap::fromImage(image);
        button->update();
    } else if (name == "Flat") {
        static_cast<TSpeedButtonWidget*>(Widget())->flat = v.AsBoolean();
    } else {
        return TControl::SetProperty(name, v);
    }
    return true;
}

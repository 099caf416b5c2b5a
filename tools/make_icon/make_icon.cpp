// Draws the program's icon (MainIcon.ico: an open glossy hand at 48, 32, 24 and 16 pixels) and the
// folder glyph of the browse button (FolderGlyph.bmp, 16x16 in 16 colours), and writes the glyph
// as a hex line for the form description.
//
// Usage: make_icon <output-folder> [preview-folder]
// The preview folder receives enlarged PNGs of every image, for looking at the result.

#include <QColor>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QTransform>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

void PutU16(Bytes& out, unsigned value) {
    out.push_back(static_cast<std::uint8_t>(value & 0xFF));
    out.push_back(static_cast<std::uint8_t>((value >> 8) & 0xFF));
}

void PutU32(Bytes& out, std::uint32_t value) {
    for (int shift = 0; shift < 32; shift += 8)
        out.push_back(static_cast<std::uint8_t>((value >> shift) & 0xFF));
}

void PutBitmapInfoHeader(Bytes& out, int width, int height, int bitCount, std::uint32_t imageSize) {
    PutU32(out, 40);
    PutU32(out, static_cast<std::uint32_t>(width));
    PutU32(out, static_cast<std::uint32_t>(height));
    PutU16(out, 1);
    PutU16(out, static_cast<unsigned>(bitCount));
    PutU32(out, 0); // BI_RGB
    PutU32(out, imageSize);
    PutU32(out, 0);
    PutU32(out, 0);
    PutU32(out, 0);
    PutU32(out, 0);
}

bool WriteBytes(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

// ---- the hand ---------------------------------------------------------------------------------

// A finger: a stadium from its base to its tip.
QPainterPath Capsule(QPointF base, QPointF tip, qreal width) {
    const QLineF axis(base, tip);
    QPainterPath upright;
    upright.addRoundedRect(QRectF(-width / 2, -axis.length() - width / 2, width, axis.length() + width), width / 2,
                           width / 2);
    QTransform place;
    place.translate(base.x(), base.y());
    place.rotate(90 - axis.angle()); // QLineF angles run counter-clockwise from the x axis
    return place.map(upright);
}

// The hand and its gloss area in the target's pixels, and how its outline is drawn.
struct HandShape {
    QPainterPath hand;
    QPainterPath glossArea;
    qreal outlineWidth = 1;
    bool outlineInside = false;
};

// Drawn in a 100x100 design square; slimmer fingers at 24 pixels keep the gaps between them open.
HandShape DesignedHand(int size) {
    const qreal fingerWidth = size <= 24 ? 0.88 : 1.0;
    QPainterPath palm;
    palm.moveTo(31, 52);
    palm.cubicTo(31, 44, 69, 44, 71, 54);
    palm.cubicTo(73, 66, 70, 80, 62, 90);
    palm.cubicTo(56, 96, 42, 96, 37, 90);
    palm.cubicTo(31, 82, 30, 66, 31, 52);
    palm.closeSubpath();

    QPainterPath hand = palm;
    hand = hand.united(Capsule({37, 54}, {22, 18}, 11.5 * fingerWidth)); // index
    hand = hand.united(Capsule({48, 52}, {45, 8}, 12 * fingerWidth));    // middle
    hand = hand.united(Capsule({59, 53}, {67, 12}, 11.5 * fingerWidth)); // ring
    hand = hand.united(Capsule({66, 60}, {86, 31}, 10 * fingerWidth));   // little
    hand = hand.united(Capsule({38, 78}, {9, 54}, 13 * fingerWidth));    // thumb

    QPainterPath upper;
    upper.addEllipse(QPointF(44, 12), 66, 46);

    constexpr qreal kMargin = 1; // design units kept free at the border
    QTransform toPixels;
    toPixels.scale(size / (100 + 2 * kMargin), size / (100 + 2 * kMargin));
    toPixels.translate(kMargin, kMargin);
    return {toPixels.map(hand.simplified()), toPixels.map(upper), 1.1, false};
}

// At 16 pixels a reduced drawing blurs the fingers into one another, so this one is laid out on
// the pixel grid: upright fingers two pixels wide with one pixel between them, and the outline
// kept inside the shape, where it cannot close the gaps.
HandShape PixelHand16() {
    QPainterPath hand;
    hand.addRoundedRect(QRectF(3.2, 7.5, 9.3, 8.0), 3.2, 3.2); // palm
    hand = hand.united(Capsule({4, 9}, {4, 3}, 2));            // index
    hand = hand.united(Capsule({7, 9}, {7, 1}, 2));            // middle
    hand = hand.united(Capsule({10, 9}, {10, 2}, 2));          // ring
    hand = hand.united(Capsule({11.5, 10}, {14, 5}, 1.8));     // little
    hand = hand.united(Capsule({5, 12.5}, {1.2, 8.5}, 2));     // thumb

    QPainterPath upper;
    upper.addEllipse(QPointF(7, 1.5), 10, 7.5);
    return {hand.simplified(), upper, 1.0, true};
}

// Drawn large and reduced, so that every size gets smooth edges.
QImage RenderHand(int size) {
    constexpr int kSupersample = 8;
    const HandShape shape = size <= 16 ? PixelHand16() : DesignedHand(size);

    QImage canvas(size * kSupersample, size * kSupersample, QImage::Format_ARGB32_Premultiplied);
    canvas.fill(Qt::transparent);
    QPainter painter(&canvas);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.scale(kSupersample, kSupersample);

    QLinearGradient body(0, 0.05 * size, 0, 0.95 * size);
    body.setColorAt(0.0, QColor(0xCF, 0xEB, 0xFF));
    body.setColorAt(0.5, QColor(0x7D, 0xBF, 0xF6));
    body.setColorAt(1.0, QColor(0x2F, 0x7F, 0xDB));
    painter.fillPath(shape.hand, body);

    // The gloss: white fading down to a wide arc, whose edge stays visible across the palm.
    QLinearGradient gloss(0, 0.04 * size, 0, 0.57 * size);
    gloss.setColorAt(0.0, QColor(255, 255, 255, 220));
    gloss.setColorAt(1.0, QColor(255, 255, 255, 90));
    painter.fillPath(shape.hand.intersected(shape.glossArea), gloss);

    if (shape.outlineInside)
        painter.setClipPath(shape.hand);
    painter.setPen(QPen(QColor(0x1C, 0x4E, 0x96), shape.outlineWidth, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin));
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(shape.hand);
    painter.end();

    return canvas.scaled(size, size, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
        .convertToFormat(QImage::Format_ARGB32);
}

// One icon image as Windows holds it: a BITMAPINFOHEADER of double height (colour plus mask),
// the BGRA pixels bottom-up, then the 1-bit AND mask bottom-up, rows padded to 32 bits.
Bytes IconImage(const QImage& image) {
    const int size = image.width();
    const int maskStride = ((size + 31) / 32) * 4;
    Bytes out;
    PutBitmapInfoHeader(out, size, size * 2, 32, static_cast<std::uint32_t>(size * size * 4 + maskStride * size));
    for (int y = size - 1; y >= 0; --y)
        for (int x = 0; x < size; ++x) {
            const QRgb pixel = image.pixel(x, y);
            out.push_back(static_cast<std::uint8_t>(qBlue(pixel)));
            out.push_back(static_cast<std::uint8_t>(qGreen(pixel)));
            out.push_back(static_cast<std::uint8_t>(qRed(pixel)));
            out.push_back(static_cast<std::uint8_t>(qAlpha(pixel)));
        }
    for (int y = size - 1; y >= 0; --y) {
        Bytes row(static_cast<size_t>(maskStride), 0);
        for (int x = 0; x < size; ++x)
            if (qAlpha(image.pixel(x, y)) == 0)
                row[static_cast<size_t>(x / 8)] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
        out.insert(out.end(), row.begin(), row.end());
    }
    return out;
}

Bytes IconFile(const std::vector<QImage>& images) {
    Bytes out;
    PutU16(out, 0);
    PutU16(out, 1); // icon
    PutU16(out, static_cast<unsigned>(images.size()));
    std::vector<Bytes> bodies;
    for (const QImage& image : images)
        bodies.push_back(IconImage(image));
    std::uint32_t offset = static_cast<std::uint32_t>(6 + 16 * images.size());
    for (size_t i = 0; i < images.size(); ++i) {
        const int size = images[i].width();
        out.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));
        out.push_back(static_cast<std::uint8_t>(size >= 256 ? 0 : size));
        out.push_back(0); // no palette
        out.push_back(0);
        PutU16(out, 1);  // planes
        PutU16(out, 32); // bits per pixel
        PutU32(out, static_cast<std::uint32_t>(bodies[i].size()));
        PutU32(out, offset);
        offset += static_cast<std::uint32_t>(bodies[i].size());
    }
    for (const Bytes& body : bodies)
        out.insert(out.end(), body.begin(), body.end());
    return out;
}

// ---- the folder glyph -------------------------------------------------------------------------

// The 16 colours of Windows' standard palette, in its order.
constexpr QRgb kPalette16[16] = {
    0x000000, 0x800000, 0x008000, 0x808000, 0x000080, 0x800080, 0x008080, 0x808080,
    0xC0C0C0, 0xFF0000, 0x00FF00, 0xFFFF00, 0x0000FF, 0xFF00FF, 0x00FFFF, 0xFFFFFF,
};
constexpr int kBlack = 0;
constexpr int kPurple = 5;
constexpr int kYellow = 11;

// Purple is the background (a glyph's bottom-left colour counts as transparent), 'Y' yellow,
// 'K' black: a folder with two sub-folders, each followed by the dashes of a name.
constexpr const char* kFolderTree[16] = {
    "................", ".YY.............", "YYYYY...........", "YYYYY.KK.KK.....",
    "YYYYY...........", "..K.............", "..K..YY.........", "..K.YYYYY.......",
    "..KKYYYYY.KK.KK.", "..K.YYYYY.......", "..K.............", "..K..YY.........",
    "..K.YYYYY.......", "..KKYYYYY.KK.KK.", "....YYYYY.......", "................",
};

int GlyphIndex(int x, int y) {
    switch (kFolderTree[y][x]) {
    case 'Y':
        return kYellow;
    case 'K':
        return kBlack;
    default:
        return kPurple;
    }
}

Bytes FolderGlyphBmp() {
    constexpr int kSize = 16;
    constexpr int kRowBytes = kSize / 2; // two pixels a byte, already a multiple of 4
    constexpr std::uint32_t kPixelOffset = 14 + 40 + 16 * 4;
    constexpr std::uint32_t kPixelBytes = kRowBytes * kSize;

    Bytes out;
    out.push_back('B');
    out.push_back('M');
    PutU32(out, kPixelOffset + kPixelBytes);
    PutU32(out, 0);
    PutU32(out, kPixelOffset);
    PutBitmapInfoHeader(out, kSize, kSize, 4, kPixelBytes);
    for (QRgb colour : kPalette16) {
        out.push_back(static_cast<std::uint8_t>(qBlue(colour)));
        out.push_back(static_cast<std::uint8_t>(qGreen(colour)));
        out.push_back(static_cast<std::uint8_t>(qRed(colour)));
        out.push_back(0);
    }
    for (int y = kSize - 1; y >= 0; --y)
        for (int x = 0; x < kSize; x += 2)
            out.push_back(static_cast<std::uint8_t>(GlyphIndex(x, y) << 4 | GlyphIndex(x + 1, y)));
    return out;
}

std::string Hex(const Bytes& bytes) {
    static constexpr char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (std::uint8_t byte : bytes) {
        text.push_back(kDigits[byte >> 4]);
        text.push_back(kDigits[byte & 0x0F]);
    }
    return text;
}

// The form description stores binary data with its length in front, 4 bytes little-endian.
std::string LengthPrefixedHex(const Bytes& bytes) {
    Bytes length;
    PutU32(length, static_cast<std::uint32_t>(bytes.size()));
    return Hex(length) + Hex(bytes);
}

QImage Enlarged(const QImage& image, int factor) {
    QImage checker(image.width() * factor, image.height() * factor, QImage::Format_ARGB32);
    QPainter painter(&checker);
    const int cell = std::max(4, factor * 2);
    for (int y = 0; y < checker.height(); y += cell)
        for (int x = 0; x < checker.width(); x += cell)
            painter.fillRect(x, y, cell, cell, ((x / cell + y / cell) % 2) ? QColor(0xCC, 0xCC, 0xCC) : Qt::white);
    painter.drawImage(checker.rect(), image);
    painter.end();
    return checker;
}

} // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: make_icon <output-folder> [preview-folder]\n");
        return 2;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    const std::string outFolder = argv[1];
    const std::string previewFolder = argc > 2 ? argv[2] : "";

    std::vector<QImage> hands;
    for (int size : {48, 32, 24, 16})
        hands.push_back(RenderHand(size));
    const Bytes icon = IconFile(hands);
    const Bytes glyph = FolderGlyphBmp();
    const std::string glyphHex = LengthPrefixedHex(glyph);
    const std::string hexLine = glyphHex + "\n";

    if (!WriteBytes(outFolder + "/MainIcon.ico", icon) || !WriteBytes(outFolder + "/FolderGlyph.bmp", glyph) ||
        !WriteBytes(outFolder + "/FolderGlyph.hex", Bytes(hexLine.begin(), hexLine.end()))) {
        std::fprintf(stderr, "make_icon: cannot write to %s\n", outFolder.c_str());
        return 1;
    }
    std::printf("%s\n", glyphHex.c_str());

    if (!previewFolder.empty()) {
        for (const QImage& hand : hands)
            Enlarged(hand, 384 / hand.width())
                .save(QString::fromStdString(previewFolder + "/hand" + std::to_string(hand.width()) + ".png"));
        QImage glyphImage;
        glyphImage.loadFromData(glyph.data(), static_cast<int>(glyph.size()), "BMP");
        glyphImage.convertToFormat(QImage::Format_ARGB32)
            .scaled(256, 256, Qt::IgnoreAspectRatio, Qt::FastTransformation)
            .save(QString::fromStdString(previewFolder + "/glyph.png"));
    }
    return 0;
}

// A picture that no encoder can shrink much and that every lossless encoder
// keeps exact: random pixels from a palette of 16 random colours. A full
// 1920x1080 screen of it is about 1 MB in any lossless encoding.
#pragma once

#include <QImage>
#include <QRandomGenerator>

inline QImage noisePicture(QSize size, quint32 seed)
{
    QRandomGenerator random(seed);
    QRgb palette[16];
    for (QRgb &colour : palette)
        colour = 0xff000000u | random.bounded(0x1000000u);
    QImage picture(size, QImage::Format_RGB32);
    for (int y = 0; y < size.height(); ++y) {
        auto *row = reinterpret_cast<QRgb *>(picture.scanLine(y));
        for (int x = 0; x < size.width(); ++x)
            row[x] = palette[random.bounded(16)];
    }
    return picture;
}

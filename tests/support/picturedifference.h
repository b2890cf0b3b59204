// How far a picture the viewer shows is from the one the server has: exactly
// equal where the encoding was lossless, within a tolerance where it was JPEG.
#pragma once

#include <QImage>
#include <QString>

struct PictureDifference {
    bool sameSize = false;
    int maxError = 0;       // the largest difference in one channel of one pixel
    double meanError = 0;   // the mean difference per channel
    QPoint worstPixel;      // where the largest difference is
};

PictureDifference measureDifference(const QImage &shown, const QImage &expected);

// What is wrong with `shown`, or an empty string: its size, a channel off by
// more than maxError, or a mean difference per channel above maxMeanError.
QString pictureMismatch(const QImage &shown, const QImage &expected, int maxError = 0,
                        double maxMeanError = 0);

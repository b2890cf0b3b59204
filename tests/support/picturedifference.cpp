/*
 * Compares two pictures channel by channel after converting both to 32-bit RGB. measureDifference
 * adds up the absolute red, green and blue differences of every pixel, keeps the largest one and
 * the first pixel where it occurs, and divides the sum by three times the pixel count.
 * pictureMismatch turns that measure into a message for a failing test, or an empty string when
 * both limits hold.
 */
#include "picturedifference.h"

#include <cstdlib>

PictureDifference measureDifference(const QImage &shown, const QImage &expected)
{
    PictureDifference difference;
    // A null shown picture leaves sameSize false; a non-null QImage has a nonzero width and
    // height, so the divisor of the mean is never zero.
    difference.sameSize = !shown.isNull() && shown.size() == expected.size();
    if (!difference.sameSize)
        return difference;
    // With one format on both sides, pixel words can be read the same way whatever the sources
    // were; the alpha byte is never read.
    const QImage a = shown.convertToFormat(QImage::Format_RGB32);
    const QImage b = expected.convertToFormat(QImage::Format_RGB32);
    qint64 sum = 0;
    for (int y = 0; y < a.height(); ++y) {
        const QRgb *rowA = reinterpret_cast<const QRgb *>(a.constScanLine(y));
        const QRgb *rowB = reinterpret_cast<const QRgb *>(b.constScanLine(y));
        for (int x = 0; x < a.width(); ++x) {
            for (const int shift : {16, 8, 0}) {
                const int error =
                    std::abs(int((rowA[x] >> shift) & 0xff) - int((rowB[x] >> shift) & 0xff));
                sum += error;
                // The strict comparison keeps the first pixel in scan order with the largest
                // error; equal pictures leave worstPixel at (0, 0).
                if (error > difference.maxError) {
                    difference.maxError = error;
                    difference.worstPixel = QPoint(x, y);
                }
            }
        }
    }
    // The product is widened to 64 bits before multiplying. Example: for 2x1 pictures with one
    // channel off by 6, the sum is 6 and the mean is 6 / 6 = 1.000.
    difference.meanError = double(sum) / (qint64(a.width()) * a.height() * 3);
    return difference;
}

QString pictureMismatch(const QImage &shown, const QImage &expected, int maxError,
                        double maxMeanError)
{
    const PictureDifference difference = measureDifference(shown, expected);
    if (shown.isNull())
        return QStringLiteral("there is no picture of the window");
    if (!difference.sameSize)
        return QStringLiteral("the window is %1x%2, the server's screen %3x%4")
            .arg(shown.width())
            .arg(shown.height())
            .arg(expected.width())
            .arg(expected.height());
    // Example: with maxError 2 and maxMeanError 0.5, a pixel off by 3 in one channel fails even if
    // the mean is tiny.
    if (difference.maxError <= maxError && difference.meanError <= maxMeanError)
        return QString();
    const QPoint at = difference.worstPixel;
    return QStringLiteral("(%1, %2) shows %3, the server %4; mean difference %5")
        .arg(at.x())
        .arg(at.y())
        .arg(shown.pixel(at) & 0xffffff, 6, 16, QLatin1Char('0'))
        .arg(expected.pixel(at) & 0xffffff, 6, 16, QLatin1Char('0'))
        .arg(difference.meanError, 0, 'f', 3);
}

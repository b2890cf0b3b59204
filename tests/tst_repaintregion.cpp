// What the widget repaints for the rectangles of an update: only what
// changed, in few rectangles however many the server sent.
#include "support/testhelpers.h"
#include "support/testserver.h"
#include "viewer/repaintregion.h"
#include "viewer/vncwidget.h"

#include <QPaintEvent>
#include <QTest>

namespace {

using Rects = std::vector<QRect>;

// Words of text: rows of 16 pixels, runs of 8-pixel cells a cell apart.
Rects textRects(QPoint origin, int rows, int wordsPerRow)
{
    Rects rects;
    for (int row = 0; row < rows; ++row) {
        int x = origin.x();
        for (int word = 0; word < wordsPerRow; ++word) {
            const int letters = 2 + (row * 7 + word * 3) % 9;
            rects.emplace_back(x, origin.y() + row * 16, letters * 8, 16);
            x += (letters + 1) * 8;
        }
    }
    return rects;
}

QString describe(const QRegion &region)
{
    QStringList rects;
    for (const QRect &rect : region)
        rects << QStringLiteral("%1x%2+%3+%4").arg(rect.width()).arg(rect.height()).arg(rect.x()).arg(rect.y());
    return QStringLiteral("repainted: ") + rects.join(QLatin1Char(' '));
}

QRegion regionOf(const Rects &rects)
{
    QRegion region;
    for (const QRect &rect : rects)
        region += rect;
    return region;
}

qint64 areaOf(const QRegion &region)
{
    qint64 area = 0;
    for (const QRect &rect : region)
        area += qint64(rect.width()) * rect.height();
    return area;
}

// The regions of the widget's paint events.
class PaintRecorder : public QObject
{
public:
    std::vector<QRegion> regions;

    QRegion all() const
    {
        QRegion region;
        for (const QRegion &painted : regions)
            region += painted;
        return region;
    }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Paint)
            regions.push_back(static_cast<QPaintEvent *>(event)->region());
        return QObject::eventFilter(watched, event);
    }
};

} // namespace

Q_DECLARE_METATYPE(Rects)

class TestRepaintRegion : public QObject
{
    Q_OBJECT

private slots:
    void coversChangesInFewRects_data();
    void coversChangesInFewRects();
    void widgetRepaintsOnlyTheChange();
};

void TestRepaintRegion::coversChangesInFewRects_data()
{
    QTest::addColumn<Rects>("changed");
    QTest::addColumn<QRegion>("exactly"); // the region expected, when it is known
    QTest::addColumn<int>("maxAreaPercent"); // of the changed area, at most

    QTest::newRow("nothing") << Rects{} << QRegion() << 100;
    QTest::newRow("one change") << Rects{{64, 64, 64, 64}} << QRegion(64, 64, 64, 64) << 100;
    QTest::newRow("the same twice") << Rects{{5, 5, 10, 10}, {5, 5, 10, 10}} << QRegion(5, 5, 10, 10)
                                    << 100;
    QTest::newRow("far apart stay apart")
        << Rects{{0, 0, 8, 16}, {1900, 1060, 8, 16}}
        << (QRegion(0, 0, 8, 16) + QRegion(1900, 1060, 8, 16)) << 100;
    QTest::newRow("empty ones left out") << Rects{{3, 3, 0, 5}, {1, 1, 2, 2}} << QRegion(1, 1, 2, 2)
                                         << 100;
    QTest::newRow("a terminal's text") << textRects({0, 0}, 50, 14) << QRegion() << 160;
    QTest::newRow("two terminals far apart")
        << [] {
               Rects rects = textRects({0, 0}, 20, 8);
               const Rects right = textRects({1500, 700}, 20, 4);
               rects.insert(rects.end(), right.begin(), right.end());
               return rects;
           }()
        << QRegion() << 160;
    QTest::newRow("thousands scattered") << [] {
        Rects rects;
        for (int i = 0; i < 5000; ++i)
            rects.emplace_back((i * 7919) % 1900, (i * 104729) % 1060, 4, 4);
        return rects;
    }() << QRegion() << 100000;
}

void TestRepaintRegion::coversChangesInFewRects()
{
    QFETCH(Rects, changed);
    QFETCH(QRegion, exactly);
    QFETCH(int, maxAreaPercent);

    const QRegion repainted = repaintRegion(changed);
    QVERIFY(repainted.rectCount() <= MaxRepaintRects);
    QVERIFY((regionOf(changed) - repainted).isEmpty());
    if (!exactly.isEmpty() || changed.empty())
        QCOMPARE(repainted, exactly);
    QVERIFY(areaOf(repainted) * 100 <= areaOf(regionOf(changed)) * maxAreaPercent);
}

// On the widget: a small change repaints just that area; an update of
// hundreds of rectangles repaints them all, in a few rectangles.
void TestRepaintRegion::widgetRepaintsOnlyTheChange()
{
    TestServer server(1000, 900);
    server.setUpdateDelay(0);
    QVERIFY(server.start());
    auto viewer = std::make_unique<VncWidget>(QStringLiteral("127.0.0.1"), server.port(), QString());
    viewer->show();
    QVERIFY(QTest::qWaitForWindowExposed(viewer.get()));
    QTRY_COMPARE_WITH_TIMEOUT(viewer->size(), server.size(), 20000);
    QTRY_COMPARE_WITH_TIMEOUT(grabbed(viewer.get()).pixel(500, 500), qRgb(0, 0, 0), 20000);

    // No grabs while recording: a grab paints the whole widget. Until a
    // change has been painted alone, whole-widget repaints of the start
    // (the first picture, the status line giving way) may still be pending.
    PaintRecorder recorder;
    viewer->installEventFilter(&recorder);
    const QRect small(64, 64, 64, 64);
    for (int attempt = 0;; ++attempt) {
        QVERIFY(attempt < 20);
        recorder.regions.clear();
        server.fillRect(small, qRgb(255, attempt, 0));
        QTRY_VERIFY_WITH_TIMEOUT(recorder.all().contains(small), 20000);
        if (recorder.all() == QRegion(small))
            break;
    }

    recorder.regions.clear();
    QImage text(server.size(), QImage::Format_RGB32);
    text.fill(Qt::white);
    const QRegion words = regionOf(textRects({0, 200}, 40, 12));
    server.setImage(text, words);
    QTRY_VERIFY_WITH_TIMEOUT((words - recorder.all()).isEmpty(), 20000);
    for (const QRegion &region : recorder.regions)
        QVERIFY(region.rectCount() <= MaxRepaintRects);
    // Far from the text: a whole-widget repaint would cover it. (Not the small
    // change: the loop may have gone on before an attempt's own update came,
    // and that update repaints the small change once more, rightly.)
    QVERIFY2(!recorder.all().intersects(QRect(800, 0, 200, 190)),
             qPrintable(describe(recorder.all())));
    viewer->removeEventFilter(&recorder);
    QCOMPARE(grabbed(viewer.get()).copy(words.boundingRect()), server.image().copy(words.boundingRect()));
}

QTEST_MAIN(TestRepaintRegion)
#include "tst_repaintregion.moc"

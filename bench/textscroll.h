// A terminal's text scrolling a line at a time on the test server: lines of
// words in 8x16 glyph cells, dark on white, in a terminal of `columns` x
// `rows` cells at the top left of the screen. Each step moves the text up one
// line and brings a new line in at the bottom, and each glyph that changes
// is marked on its own: one step is one update of thousands of small
// rectangles, as a terminal's scrolling is for a server that is told of each
// glyph drawn.
//
// A thread of its own takes the next step as soon as the server has sent the
// previous one, so that the viewer sets the pace (the server sends as many
// updates a second as the viewer asks for and takes), or at a fixed interval
// (no sooner than the previous step has been sent), the same work for every
// viewer.
#pragma once

#include "testserver.h"

#include <QImage>
#include <QRegion>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>
#include <vector>

class TextScroll
{
public:
    static constexpr int CellWidth = 8;
    static constexpr int CellHeight = 16;

    TextScroll(TestServer &server, int columns, int rows)
        : m_server(server), m_rows(std::min(rows, server.size().height() / CellHeight)),
          m_columns(std::min(columns, server.size().width() / CellWidth)),
          m_image(server.size(), QImage::Format_RGB32)
    {
        std::mt19937 random(26);
        makeGlyphs(random);
        for (int i = 0; i < LineCount; ++i)
            m_lines.push_back(makeLine(random));
        m_image.fill(Background);
        std::vector<QRect> unused;
        for (int row = 0; row < m_rows; ++row)
            drawRow(row, std::vector<bool>(size_t(m_columns), false), unused);
    }

    ~TextScroll() { stop(); }

    TextScroll(const TextScroll &) = delete;
    TextScroll &operator=(const TextScroll &) = delete;

    // The first screen of text, to be given to the server before a viewer starts.
    const QImage &image() const { return m_image; }

    // intervalMs 0: the viewer sets the pace.
    void start(int intervalMs = 0)
    {
        stop();
        m_stopping = false;
        m_thread = std::thread([this, intervalMs] { run(std::chrono::milliseconds(intervalMs)); });
    }

    void stop()
    {
        m_stopping = true;
        if (m_thread.joinable())
            m_thread.join();
    }

private:
    // A run of glyph cells [first, last) on a line.
    struct Word {
        int first;
        int last;
    };
    using Line = std::vector<Word>;

    static constexpr int LineCount = 997; // lines of text, shown in turn
    static constexpr int GlyphCount = 64;
    static constexpr QRgb Background = 0xffffffff;
    static constexpr QRgb Ink = 0xff202020;

    void makeGlyphs(std::mt19937 &random)
    {
        std::bernoulli_distribution ink(0.35);
        for (int g = 0; g < GlyphCount; ++g) {
            QImage glyph(CellWidth, CellHeight, QImage::Format_RGB32);
            glyph.fill(Background);
            for (int y = 3; y < 13; ++y)
                for (int x = 1; x < 7; ++x)
                    if (ink(random))
                        glyph.setPixel(x, y, Ink);
            m_glyphs.push_back(glyph);
        }
    }

    // Words of 2 to 10 letters a space apart; lines of 0 to the whole width.
    Line makeLine(std::mt19937 &random) const
    {
        std::uniform_int_distribution<int> lineLength(0, m_columns);
        std::uniform_int_distribution<int> wordLength(2, 10);
        Line line;
        const int length = lineLength(random);
        for (int first = 0; first < length;) {
            const int last = std::min(length, first + wordLength(random));
            line.push_back({first, last});
            first = last + 1;
        }
        return line;
    }

    // Whether each cell of a line holds a glyph.
    std::vector<bool> cellsOf(const Line &line) const
    {
        std::vector<bool> cells(size_t(m_columns), false);
        for (const Word &word : line)
            std::fill(cells.begin() + word.first, cells.begin() + word.last, true);
        return cells;
    }

    const Line &lineAt(int row) const { return m_lines[size_t(m_top + row) % m_lines.size()]; }

    // Where a cell's glyph may have ink: glyphs a cell apart do not touch.
    static QRect inkOf(int column, int row)
    {
        return QRect(column * CellWidth + 1, row * CellHeight + 3, CellWidth - 2, 10);
    }

    void drawCell(int column, int row, bool glyph)
    {
        const QImage &source =
            m_glyphs[size_t(column * 7 + (m_top + row) * 13) % m_glyphs.size()];
        for (int y = 0; y < CellHeight; ++y) {
            auto *line = reinterpret_cast<QRgb *>(m_image.scanLine(row * CellHeight + y)) + column * CellWidth;
            if (glyph)
                std::memcpy(line, source.constScanLine(y), CellWidth * 4);
            else
                std::fill_n(line, CellWidth, Background);
        }
    }

    // Draws a row from the line shown there now; the cells that change are
    // those where either line has a glyph, each one rectangle of ink.
    void drawRow(int row, const std::vector<bool> &before, std::vector<QRect> &changed)
    {
        const std::vector<bool> now = cellsOf(lineAt(row));
        for (int column = 0; column < m_columns; ++column) {
            if (!before[size_t(column)] && !now[size_t(column)])
                continue;
            drawCell(column, row, now[size_t(column)]);
            changed.push_back(inkOf(column, row));
        }
    }

    // One line up: each row shows the next line.
    QRegion step()
    {
        std::vector<std::vector<bool>> before;
        for (int row = 0; row < m_rows; ++row)
            before.push_back(cellsOf(lineAt(row)));
        ++m_top;
        std::vector<QRect> changed;
        for (int row = 0; row < m_rows; ++row)
            drawRow(row, before[size_t(row)], changed);
        // Banded, sorted and apart, as setRects needs them: no union of each.
        QRegion region;
        region.setRects(changed.data(), int(changed.size()));
        return region;
    }

    void run(std::chrono::milliseconds interval)
    {
        int sent = m_server.updatesSent();
        auto next = std::chrono::steady_clock::now();
        while (!m_stopping) {
            m_server.setImage(m_image, step());
            while (!m_stopping && !m_server.waitForUpdatesSent(sent + 1, 20)) {
            }
            sent = m_server.updatesSent();
            next += interval;
            std::this_thread::sleep_until(next);
        }
    }

    TestServer &m_server;
    const int m_rows;
    const int m_columns;
    QImage m_image;
    std::vector<QImage> m_glyphs;
    std::vector<Line> m_lines;
    int m_top = 0; // the line shown in the top row
    std::atomic<bool> m_stopping{false};
    std::thread m_thread;
};

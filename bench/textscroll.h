// A terminal's text scrolling a line at a time on the test server: lines of
// words in 8x16 glyph cells, dark on white. Each step moves the text up one
// line and brings a new line in at the bottom, and only the cells whose
// content changes are marked: one step is one update of many small
// rectangles (several per text line), as a terminal's scrolling is for a
// server that sees changed pixels only.
//
// A thread of its own takes the next step as soon as the server has sent the
// previous one, so the viewer sets the pace: the server sends as many updates
// a second as the viewer asks for and takes.
#pragma once

#include "testserver.h"

#include <QImage>
#include <QRegion>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

class TextScroll
{
public:
    static constexpr int CellWidth = 8;
    static constexpr int CellHeight = 16;

    explicit TextScroll(TestServer &server)
        : m_server(server), m_rows(server.size().height() / CellHeight),
          m_columns(server.size().width() / CellWidth),
          m_image(server.size(), QImage::Format_RGB32)
    {
        std::mt19937 random(26);
        makeGlyphs(random);
        for (int i = 0; i < LineCount; ++i)
            m_lines.push_back(makeLine(random));
        m_image.fill(Background);
        for (int row = 0; row < m_rows; ++row)
            drawRow(row, QRegion(rowRect(row)));
    }

    ~TextScroll() { stop(); }

    TextScroll(const TextScroll &) = delete;
    TextScroll &operator=(const TextScroll &) = delete;

    // The first screen of text, to be given to the server before a viewer starts.
    const QImage &image() const { return m_image; }

    void start()
    {
        stop();
        m_stopping = false;
        m_thread = std::thread([this] { run(); });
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

    QRect rowRect(int row) const { return QRect(0, row * CellHeight, m_columns * CellWidth, CellHeight); }

    QRegion wordsOf(const Line &line, int row) const
    {
        QRegion region;
        for (const Word &word : line)
            region += QRect(word.first * CellWidth, row * CellHeight,
                            (word.last - word.first) * CellWidth, CellHeight);
        return region;
    }

    const Line &lineAt(int row) const { return m_lines[size_t(m_top + row) % m_lines.size()]; }

    // Redraws `area` of a row (cells only) from the line shown there now.
    void drawRow(int row, const QRegion &area)
    {
        for (const QRect &rect : area)
            for (int y = rect.top(); y <= rect.bottom(); ++y)
                std::fill_n(reinterpret_cast<QRgb *>(m_image.scanLine(y)) + rect.left(),
                            rect.width(), Background);
        const Line &line = lineAt(row);
        for (const Word &word : line) {
            for (int column = word.first; column < word.last; ++column) {
                const QImage &glyph = m_glyphs[size_t(column * 7 + (m_top + row) * 13) % m_glyphs.size()];
                for (int y = 0; y < CellHeight; ++y)
                    std::memcpy(m_image.scanLine(row * CellHeight + y) + column * CellWidth * 4,
                                glyph.constScanLine(y), CellWidth * 4);
            }
        }
    }

    // One line up: each row shows the next line; what changes is where
    // either line has words.
    QRegion step()
    {
        QRegion changed;
        std::vector<QRegion> before;
        for (int row = 0; row < m_rows; ++row)
            before.push_back(wordsOf(lineAt(row), row));
        ++m_top;
        for (int row = 0; row < m_rows; ++row) {
            const QRegion area = before[size_t(row)] + wordsOf(lineAt(row), row);
            drawRow(row, area);
            changed += area;
        }
        return changed;
    }

    void run()
    {
        int sent = m_server.updatesSent();
        while (!m_stopping) {
            m_server.setImage(m_image, step());
            while (!m_stopping && !m_server.waitForUpdatesSent(sent + 1, 20)) {
            }
            sent = m_server.updatesSent();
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

#include "viewer/repaintregion.h"

#include <QtGlobal>

#include <algorithm>

namespace {

struct Piece {
    QRect bounds;
    qint64 covered; // pixels of changed rectangles inside bounds
};

qint64 areaOf(const QRect &rect)
{
    return qint64(rect.width()) * rect.height();
}

// One pass in arrival order (the server sends rectangles row by row): each
// piece joins the first of the latest kept pieces whose bounding rectangle
// with it is at most quarters/4 times what both cover, or is kept on its
// own. Only the latest few are tried, so a pass costs O(n).
std::vector<Piece> joined(const std::vector<Piece> &pieces, qint64 quarters)
{
    std::vector<Piece> kept;
    for (const Piece &piece : pieces) {
        bool joinedIn = false;
        const size_t tried = std::min(kept.size(), size_t(MaxRepaintRects));
        for (size_t i = kept.size(); i > kept.size() - tried && !joinedIn; --i) {
            Piece &candidate = kept[i - 1];
            const QRect bounds = candidate.bounds.united(piece.bounds);
            const qint64 covered = candidate.covered + piece.covered;
            if (4 * double(areaOf(bounds)) <= double(quarters) * double(covered)) {
                candidate = {bounds, covered};
                joinedIn = true;
            }
        }
        if (!joinedIn)
            kept.push_back(piece);
    }
    return kept;
}

} // namespace

// The first pass joins where a quarter more than what changed is painted
// (the gaps between the words of a line); each further pass allows twice as
// much until few enough pieces remain: each pass joins more, and one piece is
// the end.
QRegion repaintRegion(const std::vector<QRect> &changed)
{
    std::vector<Piece> pieces;
    pieces.reserve(changed.size());
    for (const QRect &rect : changed) {
        if (!rect.isEmpty())
            pieces.push_back({rect, areaOf(rect)});
    }
    qint64 quarters = 5;
    do {
        pieces = joined(pieces, quarters);
        quarters *= 2;
    } while (pieces.size() > size_t(MaxRepaintRects));
    QRegion region;
    for (const Piece &piece : pieces)
        region += piece.bounds;
    return region;
}

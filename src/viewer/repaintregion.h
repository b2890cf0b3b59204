// The region to repaint for what changed in the picture since the last
// repaint. A text update brings hundreds of small rectangles; painting and
// flushing each on its own costs more than the pixels they cover, and the
// toolkit's region arithmetic grows with their number. Neighbours are joined
// wherever their joint bounding rectangle is not much larger than what they
// cover, so that a few rectangles are painted, and a small change far from
// the others stays small.
#pragma once

#include <QRect>
#include <QRegion>

#include <vector>

// At most this many rectangles are handed to the toolkit for one repaint.
constexpr int MaxRepaintRects = 64;

QRegion repaintRegion(const std::vector<QRect> &changed);

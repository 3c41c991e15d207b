/*
 * Implements the rectangle, easing, random-number and grid operations that board code builds on.
 * Rectangles expand into lists of tiles, and the grid keeps one borrowed piece pointer per tile,
 * stored row by row. Adding and removing check the whole rectangle before writing, so a throw
 * leaves the grid as it was. A piece must keep the same tile_rect between the two calls.
 */
#include "games/relax/GameGeometry.h"

#include <cmath>
#include <mutex>
#include <random>
#include <stdexcept>

namespace vantorell::games {

std::vector<Int2> RectI::range_iter() const {
    std::vector<Int2> tiles;
    // A negative area would become a huge size_t here; the loops below yield no tiles for a
    // negative width or height.
    tiles.reserve(std::max(0, area()));
    for (int y = top; y < bottom(); ++y)
        for (int x = left; x < right(); ++x) tiles.push_back({x, y});
    return tiles;
}

// Each axis is corrected once: width 3 at left 8 inside 0..10 ends at 11, so left becomes 7.
RectI &RectI::clamp(const RectI &larger) {
    if (left < larger.left) left = larger.left;
    else if (right() > larger.right()) left -= right() - larger.right();
    if (top < larger.top) top = larger.top;
    else if (bottom() > larger.bottom()) top -= bottom() - larger.bottom();
    return *this;
}

namespace Interpolator {
double LINEAR(double t) { return t; }
// Two cubic halves meet at 0.5: t = 0.25 gives 0.0625, and t = 0.75 gives u = -0.5 and 0.9375.
double IN_OUT_CUBE(double t) {
    if (t < 0.5) {
        const double u = 2 * t;
        return 0.5 * u * u * u;
    }
    const double u = 2 * t - 1 - 1;
    return 0.5 + 0.5 * (u * u * u + 1);
}
}  // namespace Interpolator

Float2 interpolate(const Int2 &p0, const Int2 &p1, double factor, Curve curve) {
    return p0 + curve(factor) * (p1 - p0);
}

namespace {
std::mutex diceMutex;
std::mt19937_64 &dice() {
    static std::mt19937_64 engine{std::random_device{}()};
    return engine;
}
}  // namespace

int random_int(int a, std::optional<int> b, int step) {
    const int lo = b ? a : 0, hi = b ? *b : a;
    if (step <= 0 || hi <= lo) throw std::invalid_argument("random_int: empty range");
    // Rounds up so a partial last step still counts: 2 to 9 in steps of 3 gives count 3 and the
    // results 2, 5 and 8.
    const int count = (hi - lo + step - 1) / step;
    std::lock_guard<std::mutex> lock(diceMutex);
    return lo + step * int(std::uniform_int_distribution<int>(0, count - 1)(dice()));
}

void seed_random(std::uint64_t seed) {
    std::lock_guard<std::mutex> lock(diceMutex);
    dice().seed(seed);
}

const Int2 Grid::NEIGHBOR_OFFSETS[8] = {{-1, -1}, {0, -1}, {1, -1}, {-1, 0}, {1, 0}, {-1, 1}, {0, 1}, {1, 1}};

Grid::Grid(int width, int height, const Int2 &pixel_origin, const Int2 &tile_pixel_size)
    : rect_(0, 0, width, height), origin_(pixel_origin), tileSize_(tile_pixel_size),
      slots_(std::size_t(width) * std::size_t(height), nullptr) {}

bool Grid::contains(const GridPiece *piece) const {
    for (GridPiece *p : slots_)
        if (p == piece) return true;
    return false;
}

void Grid::set(const Int2 &t, GridPiece *piece) {
    if (!contains(t)) throw std::out_of_range("tile outside the grid");
    slots_[index(t)] = piece;
}

void Grid::add(GridPiece *piece) {
    // The first pass only checks; the pointers are written in the second.
    for (const Int2 &t : piece->tile_rect.range_iter())
        if (get(t) != nullptr || !contains(t)) throw std::logic_error("a piece is added over another or off the grid");
    for (const Int2 &t : piece->tile_rect.range_iter()) slots_[index(t)] = piece;
}

void Grid::remove(GridPiece *piece) {
    for (const Int2 &t : piece->tile_rect.range_iter())
        if (get(t) != piece) throw std::logic_error("a piece is removed from tiles it does not cover");
    for (const Int2 &t : piece->tile_rect.range_iter()) slots_[index(t)] = nullptr;
}

std::vector<std::pair<Int2, GridPiece *>> Grid::piece_iter(const RectI &r) const {
    std::vector<std::pair<Int2, GridPiece *>> out;
    // Tiles outside the grid are kept in the result, paired with a null pointer.
    for (const Int2 &t : r.range_iter()) out.emplace_back(t, get(t));
    return out;
}

std::vector<std::optional<Int2>> Grid::neighbor_iter(const Int2 &t) const {
    std::vector<std::optional<Int2>> out;
    for (const Int2 &o : NEIGHBOR_OFFSETS) {
        const Int2 n = t + o;
        out.push_back(contains(n) ? std::optional<Int2>(n) : std::nullopt);
    }
    return out;
}

RectI Grid::tile_rect_pixels(const RectI &tiles) const {
    return RectI(origin_ + tiles.left_top() * tileSize_, tiles.size() * tileSize_);
}

}  // namespace vantorell::games
